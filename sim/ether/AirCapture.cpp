/*
 * Holds each transmission in a queue until its outcome is settled, then writes it as LoRaTap
 * records into pcap files. The relay calls transmission() to append an entry, heard() to add
 * receivers to the newest entry, and cut() to shorten a matching one. writeDue() drains the front
 * of the queue and tells the caller how long it may sleep. Station files are made on first use
 * and, like the file of all transmissions, flushed after each batch that wrote something.
 */
#include "AirCapture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "LoraTiming.h"

namespace simradio {

namespace {

/// How long after a frame's end a record waits for a cut notice still on its way.
constexpr uint64_t CUT_NOTICE_GRACE_NS = 100000000;
constexpr uint64_t NS_PER_MS = 1000000;

/// Payload bytes that left the antenna before the frame was stopped, in proportion to the payload
/// symbols sent (the header and whatever precedes it carry none).
size_t bytesSent(const AirFrame& f, uint64_t on_air_ns, uint64_t full_ns) {
  if (on_air_ns >= full_ns) return f.len;
  uint64_t before_payload = f.lora.implicitHeader ? syncEndNs(f.lora) : headerEndNs(f.lora);
  if (on_air_ns <= before_payload || full_ns <= before_payload) return 0;
  // With 100 bytes, a payload running from 200 to 1000 ms and a stop at 600 ms, this gives 100 *
  // 400 / 800 = 50 bytes.
  return size_t(uint64_t(f.len) * (on_air_ns - before_payload) / (full_ns - before_payload));
}

}  // namespace

// Both clocks are read together because each record's wall time is the wall origin plus the
// monotonic time since the other origin.
AirCapture::AirCapture() : _originNs(platform::monotonicNanos()), _originUnixUs(platform::wallMicros()) {}

AirCapture::~AirCapture() {
  // Nothing waits for its due time here, so a frame with no cut notice so far is written as
  // complete.
  for (const Pending& p : _pending) writeRecords(p);
  flushAll();
}

bool AirCapture::openTransmissions(const std::string& path, std::string& error) {
  _transmissions = std::make_unique<PcapFile>();
  if (_transmissions->open(path, error) && _transmissions->flush()) return true;
  _transmissions.reset();
  return false;
}

bool AirCapture::openPerStation(const std::string& dir, std::string& error) {
  struct stat st {};
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot make the directory " + dir + ": " + strerror(errno);
    return false;
  }
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = dir + " is not a directory";
    return false;
  }
  _perStation = true;
  _stationDir = dir;
  return true;
}

void AirCapture::transmission(const AirFrame& frame, uint64_t now_ns) {
  if (!capturing()) return;
  uint64_t full = timeOnAirNs(frame.lora, frame.len);
  _pending.push_back(Pending{frame, now_ns, full, full, {}});
}

void AirCapture::heard(int32_t station, double rssi_dbm, double snr_db) {
  if (_perStation && !_pending.empty()) _pending.back().heardBy.push_back({station, rssi_dbm, snr_db});
}

void AirCapture::cut(int32_t sender, uint32_t seq, uint64_t on_air_ns) {
  // The search runs from the newest entry; a notice for a frame already written matches nothing
  // and is dropped.
  for (auto it = _pending.rbegin(); it != _pending.rend(); ++it) {
    if (it->frame.sender == sender && it->frame.seq == seq) {
      // onAirNs starts at the full duration, so a late or repeated notice can shorten a frame but
      // never lengthen it.
      it->onAirNs = std::min(it->onAirNs, on_air_ns);
      return;
    }
  }
}

int AirCapture::writeDue(uint64_t now_ns) {
  int wait_ms = -1;
  bool wrote = false;
  while (!_pending.empty()) {
    const Pending& p = _pending.front();
    uint64_t due = p.startNs + p.fullNs + CUT_NOTICE_GRACE_NS;
    // A long frame at the front also holds back shorter ones behind it that ended sooner, which
    // keeps records in start order.
    if (due > now_ns) {
      // Rounded up, so 1 ns left gives 1 ms; a 0 would make the caller's poll return at once and
      // spin.
      wait_ms = int((due - now_ns + NS_PER_MS - 1) / NS_PER_MS);
      break;
    }
    writeRecords(p);
    _pending.pop_front();
    wrote = true;
  }
  if (wrote) flushAll();
  return wait_ms;
}

void AirCapture::writeRecords(const Pending& p) {
  LoraTapReception rx;
  // These 32 bits of microseconds wrap after about 71 minutes; unix_us below does not.
  rx.timestampUs = uint32_t((p.startNs - _originNs) / 1000);
  rx.cutShort = p.onAirNs < p.fullNs;
  int64_t unix_us = _originUnixUs + int64_t((p.startNs - _originNs) / 1000);
  size_t sent = bytesSent(p.frame, p.onAirNs, p.fullNs);
  uint8_t record[LORATAP_RECORD_MAX];
  auto writeTo = [&](PcapFile& file) {
    size_t n = writeLoraTapHeader(record, p.frame, rx);
    memcpy(record + n, p.frame.payload, sent);
    // The lengths are the bytes present and those of the whole frame, so a cut frame shows as
    // truncated.
    file.write(unix_us, record, n + sent, n + p.frame.len);
  };
  if (_transmissions) writeTo(*_transmissions);
  rx.hasLink = true;
  for (const Reception& r : p.heardBy) {
    rx.rssiDbm = r.rssiDbm;
    rx.snrDb = r.snrDb;
    if (PcapFile* file = stationFile(r.station)) writeTo(*file);
  }
}

std::string AirCapture::stationPath(int32_t station) const {
  return _stationDir + "/station-" + std::to_string(station) + ".pcap";
}

PcapFile* AirCapture::stationFile(int32_t station) {
  auto it = _stationFiles.find(station);
  // A null entry counts as found, so a file that failed to open is neither retried nor reported
  // again.
  if (it != _stationFiles.end()) return it->second.get();
  auto file = std::make_unique<PcapFile>();
  std::string error;
  if (!file->open(stationPath(station), error)) {
    fprintf(stderr, "simradio-ether: %s\n", error.c_str());
    file.reset();
  }
  return (_stationFiles[station] = std::move(file)).get();
}

void AirCapture::flushAll() {
  if (_transmissions) checkWritten(*_transmissions);
  for (auto& [station, file] : _stationFiles) {
    if (file) checkWritten(*file);
  }
}

void AirCapture::checkWritten(PcapFile& file) {
  // The flush comes first, so a file already reported is still flushed and only its message is
  // suppressed.
  if (file.flush() || std::find(_failed.begin(), _failed.end(), file.path()) != _failed.end()) return;
  fprintf(stderr, "simradio-ether: writing %s failed: %s\n", file.path().c_str(), strerror(errno));
  _failed.push_back(file.path());
}

}  // namespace simradio
