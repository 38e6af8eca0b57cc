// The ether's virtual time: time moves only once every station waits, to the earliest instant one
// of them waits for, and what happens at one instant is dealt out in an order that does not depend
// on how the stations' datagrams happened to race each other. See sim/README.md.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "Clock.h"
#include "Ether.h"

namespace simradio {

namespace {

/// How often the ether looks whether a station has stalled.
constexpr uint64_t STALL_CHECK_NS = 500000000;

/// The most messages deferred for one station; then they go at once, with "time is now". Well
/// within what a station's socket buffers.
constexpr size_t DEFERRED_MAX = 64;

uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

/// A whole number of stations, or false.
bool parseCount(const std::string& text, size_t& count) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  count = size_t(strtoul(text.c_str(), nullptr, 10));
  return true;
}

}  // namespace

void Ether::useVirtualTime(const VirtualTimeSettings& settings) {
  _virtual = true;
  _vt = settings;
  _capture.useVirtualTime(settings.wallAtZeroUs);
}

bool Ether::listenControl(const std::string& host_port, std::string& error) {
  return _control.listen(host_port, error);
}

uint64_t Ether::stationSeed(int32_t id) const { return splitmix64(_seed ^ splitmix64(uint64_t(uint32_t(id)))); }

void Ether::runVirtual(int stop_fd) {
  for (;;) {
    sendOutboxes();
    sendQueued();
    if (anyStationOwes()) {
      if (!waitForInput(stop_fd)) break;
      continue;
    }
    if (!_held.empty()) {
      relayHeld();
      continue;
    }
    answerWaiters();
    if (stepTime()) continue;
    _log.flush();
    if (!waitForInput(stop_fd)) break;
  }
  logMembership();
  _log.flush();
}

bool Ether::waitForInput(int stop_fd) {
  if (_stallTimer < 0) {
    _stallTimer = platform::createTimer();
    platform::armTimer(_stallTimer, STALL_CHECK_NS);
  }
  // The stall check has a timer of its own, so that waits need no time-out (setting one for every
  // wait costs more than the wait).
  _pollFds.clear();
  _pollFds.push_back({_fd, POLLIN, 0});
  _pollFds.push_back({stop_fd, POLLIN, 0});
  _pollFds.push_back({_stallTimer, POLLIN, 0});
  _control.addTo(_pollFds);
  if (poll(_pollFds.data(), nfds_t(_pollFds.size()), -1) < 0 && errno != EINTR) return false;
  if (_pollFds[1].revents) return false;
  if (_pollFds[0].revents & POLLERR) forgetUnreachableStations();
  if (_pollFds[0].revents & POLLIN) receiveAll();
  if (_pollFds[2].revents) {
    uint64_t expirations;
    ssize_t ignored = read(_stallTimer, &expirations, sizeof(expirations));
    (void)ignored;
    platform::armTimer(_stallTimer, STALL_CHECK_NS);
    dropStalledStations();
  }
  _commands.clear();
  _control.collect(_pollFds, _commands);
  for (const EtherControl::Command& c : _commands) runControl(c);
  return true;
}

void Ether::handleWait(const AirMessage& msg, const sockaddr_storage& from, socklen_t from_len) {
  if (!joinedFrom(msg.station, from, from_len)) return;
  Station& station = _stations[msg.station];
  // A wait sent before the station read the ether's latest message is out of date.
  if (msg.step != station.step) return;
  station.waiting = true;
  station.deadline = msg.deadlineNs;
  station.clockNs = msg.clockNs;
}

void Ether::handleBusy(const AirMessage& msg, const sockaddr_storage& from, socklen_t from_len) {
  if (!joinedFrom(msg.station, from, from_len)) return;
  Station& station = _stations[msg.station];
  // Answered at once, whatever else is on its way to the station: it waits for this answer alone.
  sendDeferred(station);
  uint8_t buf[AIR_DATAGRAM_MAX];
  station.step++;
  size_t n = encodeAdvance(buf, msg.station, station.step, _now, true);
  queue(buf, n, station.addr, station.len);
  station.waiting = false;
  station.owedSinceNs = platform::monotonicNanos();
}

void Ether::sendOutboxes() {
  for (auto& [id, station] : _stations) {
    if (!station.waiting || station.outbox.empty()) continue;
    std::vector<uint8_t> next = std::move(station.outbox.front());
    station.outbox.pop_front();
    sendStep(id, station, next.data(), next.size());
  }
}

void Ether::defer(Station& station, const uint8_t* buf, size_t len) {
  if (station.deferred.size() == DEFERRED_MAX) {
    station.outbox.emplace_back(buf, buf + len);  // after the deferred ones, which go first
    return;
  }
  Deferred& d = station.deferred.emplace_back();
  d.at = _now;
  d.len = len;
  memcpy(d.data, buf, len);
  _counters.deferred++;
  if (station.deferred.size() == DEFERRED_MAX && station.outbox.empty()) station.outbox.emplace_back();
}

void Ether::sendDeferred(Station& station) {
  uint8_t out[AIR_DATAGRAM_MAX];
  for (const Deferred& d : station.deferred) {
    memcpy(out, d.data, d.len);
    size_t n = stampStep(out, d.len, ++station.step, d.at, true);
    queue(out, n, station.addr, station.len);
    _counters.stepMessages++;
  }
  station.deferred.clear();
}

void Ether::sendStep(int32_t id, Station& station, const uint8_t* buf, size_t len) {
  sendDeferred(station);
  uint8_t out[AIR_DATAGRAM_MAX];
  station.step++;
  size_t n;
  if (len == 0) {
    n = encodeAdvance(out, id, station.step, _now, false);
  } else {
    memcpy(out, buf, len);
    n = stampStep(out, len, station.step, _now);
  }
  queue(out, n, station.addr, station.len);
  _counters.stepMessages++;
  station.waiting = false;
  station.owedSinceNs = platform::monotonicNanos();
}

bool Ether::anyStationOwes() const {
  for (const auto& [id, station] : _stations) {
    if (!station.waiting) return true;
  }
  return false;
}

void Ether::dropStalledStations() {
  uint64_t real_now = platform::monotonicNanos();
  uint64_t limit = uint64_t(_vt.stallTimeoutMs) * 1000000u;
  for (auto it = _stations.begin(); it != _stations.end();) {
    uint64_t owed = it->second.waiting ? 0 : real_now - it->second.owedSinceNs;
    if (owed < limit) {
      // A station that ended while it owed an answer (a node stopping cleanly in the middle of a
      // step) answers a probe with "unreachable" and is forgotten as gone, not after the time-out.
      if (owed >= STALL_CHECK_NS) probe(it->first, it->second);
      ++it;
      continue;
    }
    fprintf(stderr, "simradio-ether: station %d has not answered for %d s; dropped\n", it->first,
            _vt.stallTimeoutMs / 1000);
    _log.line("{\"t_ms\":%.3f,\"event\":\"stalled\",\"id\":%d}\n", elapsedMs(), it->first);
    it = _stations.erase(it);
  }
}

void Ether::relayHeld() {
  std::vector<Held> held;
  held.swap(_held);
  std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
    if (a.frame.sender != b.frame.sender) return a.frame.sender < b.frame.sender;
    if (a.frame.seq != b.frame.seq) return a.frame.seq < b.frame.seq;
    return !a.cut && b.cut;
  });
  for (const Held& h : held) {
    if (h.cut) {
      relayCut(h.frame.sender, h.frame.seq, h.onAirNs);
    } else {
      relay(h.frame);
    }
  }
}

bool Ether::stepTime() {
  // What happened while time stood still is logged when it moves on, so that joins which raced
  // each other in real time come out in id order.
  if (!_running) return false;
  logMembership();
  uint64_t next = UINT64_MAX;
  for (const auto& [id, station] : _stations) next = std::min(next, station.deadline);
  if (next > _runUntil) {
    _now = std::max(_now, _runUntil);
    _capture.writeDue(_now);
    _running = false;
    _log.flush();
    _control.answer(_runClient, "now " + std::to_string(_now));
    return false;
  }
  _now = std::max(_now, next);
  _counters.steps++;
  for (auto& [id, station] : _stations) {
    if (station.deadline > _now) continue;
    station.deadline = UINT64_MAX;
    station.outbox.emplace_back();  // an empty message: "time is now"
  }
  _capture.writeDue(_now);
  return true;
}

void Ether::runControl(const EtherControl::Command& command) {
  const std::string& line = command.line;
  uint64_t ns;
  if (line == "now") {
    _control.answer(command.client, "now " + std::to_string(_now));
  } else if (line == "stations") {
    _control.answer(command.client, stationList());
  } else if (line.rfind("wait stations ", 0) == 0) {
    size_t count;
    if (!parseCount(line.substr(14), count)) {
      _control.answer(command.client, "error not a number of stations: " + line.substr(14));
      return;
    }
    _stationWaiters.push_back({command.client, count});
  } else if (line.rfind("go ", 0) == 0) {
    bool until = line.rfind("go until ", 0) == 0;
    std::string amount = line.substr(until ? 9 : 3);
    if (!parseDuration(amount, ns)) {
      _control.answer(command.client, "error not a duration: " + amount);
    } else if (_running) {
      _control.answer(command.client, "error time is already moving for another run");
    } else if (!until && ns > UINT64_MAX - _now) {
      _control.answer(command.client, "error too far: " + amount);
    } else {
      _running = true;
      _runUntil = until ? ns : _now + ns;
      _runClient = command.client;
    }
  } else if (line.rfind("link ", 0) == 0 || line.rfind("move ", 0) == 0) {
    // Faults a scenario puts on the medium, from this instant on.
    std::string error;
    _control.answer(command.client, _topology.change(line, error) ? "ok" : "error " + error);
  } else {
    _control.answer(command.client, "error unknown command: " + line);
  }
}

void Ether::answerWaiters() {
  for (auto it = _stationWaiters.begin(); it != _stationWaiters.end();) {
    if (_stations.size() < it->count) {
      ++it;
      continue;
    }
    _control.answer(it->client, stationList());
    it = _stationWaiters.erase(it);
  }
}

std::string Ether::stationList() const {
  std::string text = "stations " + std::to_string(_stations.size());
  for (const auto& [id, station] : _stations) text += " " + std::to_string(id);
  return text;
}

}  // namespace simradio
