/*
 * Runs the stations in virtual time: _now moves only when no station owes an answer, and then
 * jumps to the earliest deadline. run sends each waiting station one queued message, waits for
 * input while any station owes, relays the held transmissions once none does, and only then lets
 * stepTime move on. Deliveries and time messages carry a step number that a station's wait must
 * name, which ties the wait to what the station has read. Time moves only within a run started by
 * the control command go, whose client is answered when the run ends.
 */
#include "VirtualTimeEther.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "AirPhysics.h"
#include "Clock.h"
#include "StationSeed.h"

namespace simradio {

namespace {

/// How often the ether looks whether a station has stalled.
constexpr uint64_t STALL_CHECK_NS = 500000000;

/// The most messages deferred for one station; then they go at once, with "time is now". Well
/// within what a station's socket buffers.
constexpr size_t DEFERRED_MAX = 64;

}  // namespace

VirtualTimeEther::VirtualTimeEther(const Topology& topology, FILE* log, uint64_t seed,
                                   const VirtualTimeSettings& settings, const EtherLimits& limits)
    : Ether(topology, log, seed, limits), _vt(settings), _seed(seed) {
  _capture.useVirtualTime(settings.wallAtZeroUs);
}

VirtualTimeEther::~VirtualTimeEther() {
  if (_stallTimer >= 0) close(_stallTimer);
}

EtherCounters VirtualTimeEther::counters() const {
  EtherCounters c = Ether::counters();
  c.steps = _steps;
  c.stepMessages = _stepMessages;
  c.deferred = _deferred;
  return c;
}

bool VirtualTimeEther::listenControl(const std::string& host_port, std::string& error) {
  return _control.listen(host_port, error);
}

uint64_t VirtualTimeEther::stationSeed(int32_t id) const { return simradio::stationSeed(_seed, id); }

size_t VirtualTimeEther::encodeJoinAnswer(uint8_t* buf, int32_t id) {
  VirtualStart start{_now, stationSeed(id), _vt.wallAtZeroUs};
  return encodeJoinAck(buf, id, float(_medium.captureDb()), &start);
}

void VirtualTimeEther::stationJoined(int32_t id) {
  // A fresh record drops whatever an earlier station with this id still had queued, and its step
  // count.
  Station& joined = _stations[id] = Station();
  // It owes the answer to its join: its first wait.
  joined.owedSinceNs = platform::monotonicNanos();
}

// Nothing is logged here: the text is kept without its time and braces until logMembership adds
// both.
void VirtualTimeEther::noteMembership(const char* event, int32_t id, const sockaddr_storage&, socklen_t,
                                      const char* reason) {
  char line[256];
  int n = snprintf(line, sizeof(line), "\"event\":\"%s\",\"id\":%d", event, id);
  if (reason && n > 0 && size_t(n) < sizeof(line))
    snprintf(line + n, sizeof(line) - size_t(n), ",\"reason\":\"%s\"", reason);
  _membershipLines.push_back({id, line});
}

void VirtualTimeEther::logMembership() {
  // The sort is by id alone and stable, so two events of one station, such as leaving and joining
  // again, keep their order.
  std::stable_sort(_membershipLines.begin(), _membershipLines.end(),
                   [](const MembershipLine& a, const MembershipLine& b) { return a.id < b.id; });
  for (const MembershipLine& m : _membershipLines) _log.line("{\"t_ms\":%.3f,%s}\n", elapsedMs(), m.line.c_str());
  _membershipLines.clear();
}

void VirtualTimeEther::run(int stop_fd) {
  for (;;) {
    // A station takes one message per round: sending clears waiting, so the loop stays at
    // waitForInput until that station has waited again.
    sendOutboxes();
    _socket.sendQueued();
    if (anyStationOwes()) {
      if (!waitForInput(stop_fd)) break;
      continue;
    }
    // Held frames are relayed only when no station is still at work on this instant, so the whole
    // set can be sorted.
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

bool VirtualTimeEther::waitForInput(int stop_fd) {
  if (_stallTimer < 0) {
    _stallTimer = platform::createTimer();
    platform::armTimer(_stallTimer, STALL_CHECK_NS);
  }
  // The stall check has a timer of its own, so that waits need no time-out (setting one for every
  // wait costs more than the wait).
  _pollFds.clear();
  // The order fixes the indices 0 to 2 used below; the control descriptors come after them.
  _pollFds.push_back({_socket.fd(), POLLIN, 0});
  _pollFds.push_back({stop_fd, POLLIN, 0});
  _pollFds.push_back({_stallTimer, POLLIN, 0});
  _control.addTo(_pollFds);
  if (poll(_pollFds.data(), nfds_t(_pollFds.size()), -1) < 0 && errno != EINTR) return false;
  if (_pollFds[1].revents) return false;
  if (_pollFds[0].revents & POLLERR) readSocketErrors();
  if (_pollFds[0].revents & POLLIN) receiveDatagrams();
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

void VirtualTimeEther::onAir(const AirMessage& msg) {
  // Kept for relayHeld rather than relayed at once, because arrival order depends on how the host
  // schedules the stations.
  _held.push_back({msg.type == AirType::Cut, msg.frame, msg.onAirNs});
}

bool VirtualTimeEther::handleTimeMessage(const AirMessage& msg, const sockaddr_storage& from, socklen_t from_len) {
  if (msg.type == AirType::Wait) {
    handleWait(msg, from, from_len);
  } else if (msg.type == AirType::Busy) {
    handleBusy(msg, from, from_len);
  } else {
    return false;
  }
  return true;
}

void VirtualTimeEther::handleWait(const AirMessage& msg, const sockaddr_storage& from, socklen_t from_len) {
  if (!_membership.joinedFrom(msg.station, from, from_len)) return;
  Station& station = _stations[msg.station];
  // A wait sent before the station read the ether's latest message is out of date.
  if (msg.step != station.step) return;
  station.waiting = true;
  station.deadline = msg.deadlineNs;
  station.clockNs = msg.clockNs;
}

void VirtualTimeEther::handleBusy(const AirMessage& msg, const sockaddr_storage& from, socklen_t from_len) {
  if (!_membership.joinedFrom(msg.station, from, from_len)) return;
  Station& station = _stations[msg.station];
  // Answered at once, whatever else is on its way to the station: it waits for this answer alone.
  sendDeferred(msg.station, station);
  uint8_t buf[AIR_DATAGRAM_MAX];
  // The answer is a step of its own, so a wait that names an older step no longer counts.
  station.step++;
  size_t n = encodeAdvance(buf, msg.station, station.step, _now, true);
  queueTo(msg.station, buf, n);
  station.waiting = false;
  station.owedSinceNs = platform::monotonicNanos();
}

// A message in the outbox wakes the station and makes it owe an answer; a deferred one rides along
// with a later message and spares that exchange. Only a frame that cannot matter to the station
// now is deferred.
void VirtualTimeEther::deliver(int32_t id, const AirFrame& frame, float rssi, float snr) {
  uint8_t buf[AIR_DATAGRAM_MAX];
  size_t len = encodeDeliver(buf, frame, rssi, snr);
  Station& station = _stations[id];
  // Below the demodulation floor (as the station's chip will compare it) a frame can lock no
  // receiver, whatever its settings.
  if (double(snr) >= demodFloorDb(frame.lora.sf)) {
    station.headers.watch(_now, station.clockNs, frame.lora, rssi);
    station.outbox.emplace_back(buf, buf + len);
  } else if (station.headers.threatened(_now, frame.lora, rssi, float(_medium.captureDb()))) {
    station.outbox.emplace_back(buf, buf + len);
  } else {
    defer(station, buf, len);
  }
}

void VirtualTimeEther::passCut(int32_t id, int32_t sender, uint32_t seq, uint64_t on_air_ns) {
  uint8_t buf[AIR_DATAGRAM_MAX];
  size_t len = encodeCut(buf, sender, seq, on_air_ns);
  Station& station = _stations[id];
  if (station.headers.active(_now)) {
    station.outbox.emplace_back(buf, buf + len);
  } else {
    defer(station, buf, len);
  }
}

void VirtualTimeEther::sendOutboxes() {
  for (auto& [id, station] : _stations) {
    if (!station.waiting || station.outbox.empty()) continue;
    std::vector<uint8_t> next = std::move(station.outbox.front());
    station.outbox.pop_front();
    sendStep(id, station, next.data(), next.size());
  }
}

void VirtualTimeEther::defer(Station& station, const uint8_t* buf, size_t len) {
  if (station.deferred.size() == DEFERRED_MAX) {
    station.outbox.emplace_back(buf, buf + len);  // after the deferred ones, which go first
    return;
  }
  Deferred& d = station.deferred.emplace_back();
  // The time of the deferral is kept, because the message may go out after _now has moved on;
  // sendDeferred stamps it with this value.
  d.at = _now;
  d.len = len;
  memcpy(d.data, buf, len);
  _deferred++;
  // The 64th message fills the list, so an empty entry goes into the outbox to get them all sent;
  // if the outbox already holds something, that message takes them along.
  if (station.deferred.size() == DEFERRED_MAX && station.outbox.empty()) station.outbox.emplace_back();
}

void VirtualTimeEther::sendDeferred(int32_t id, Station& station) {
  uint8_t out[AIR_DATAGRAM_MAX];
  for (const Deferred& d : station.deferred) {
    memcpy(out, d.data, d.len);
    size_t n = stampStep(out, d.len, ++station.step, d.at, true);
    queueTo(id, out, n);
    _stepMessages++;
  }
  station.deferred.clear();
}

// Deferred messages go first and take the lower step numbers: at step 7 with two deferred they
// become 8 and 9, and this message 10. Only a wait that names 10 then counts.
void VirtualTimeEther::sendStep(int32_t id, Station& station, const uint8_t* buf, size_t len) {
  sendDeferred(id, station);
  uint8_t out[AIR_DATAGRAM_MAX];
  station.step++;
  size_t n;
  if (len == 0) {
    n = encodeAdvance(out, id, station.step, _now, false);
  } else {
    memcpy(out, buf, len);
    n = stampStep(out, len, station.step, _now);
  }
  queueTo(id, out, n);
  _stepMessages++;
  station.waiting = false;
  station.owedSinceNs = platform::monotonicNanos();
}

bool VirtualTimeEther::anyStationOwes() const {
  for (const auto& [id, station] : _stations) {
    if (!station.waiting) return true;
  }
  return false;
}

void VirtualTimeEther::dropStalledStations() {
  // Measured on the host's clock, as virtual time stands still while a station owes an answer.
  uint64_t real_now = platform::monotonicNanos();
  uint64_t limit = uint64_t(_vt.stallTimeoutMs) * 1000000u;
  std::vector<int32_t> stalled;
  for (const auto& [id, station] : _stations) {
    uint64_t owed = station.waiting ? 0 : real_now - station.owedSinceNs;
    // With a limit of 10000 ms, a station owing for 300 ms is left alone, one owing for 700 ms is
    // probed, and one owing for 10 s is dropped.
    if (owed >= limit) {
      stalled.push_back(id);
    } else if (owed >= STALL_CHECK_NS) {
      // A station that ended while it owed an answer (a node stopping cleanly in the middle of a
      // step) answers a probe with "unreachable" and is forgotten as gone, not after the time-out.
      probe(*_membership.find(id), id);
    }
  }
  for (int32_t id : stalled) {
    fprintf(stderr, "simradio-ether: station %d has not answered for %d s; dropped\n", id,
            _vt.stallTimeoutMs / 1000);
    _log.line("{\"t_ms\":%.3f,\"event\":\"stalled\",\"id\":%d}\n", elapsedMs(), id);
    removeStation(id);
  }
}

void VirtualTimeEther::relayHeld() {
  std::vector<Held> held;
  held.swap(_held);
  // Sender and sequence number decide the order, which makes it the same however the datagrams
  // raced; a cut sorts after the frame it ends.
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

bool VirtualTimeEther::stepTime() {
  // What happened while time stood still is logged when it moves on, so that joins which raced
  // each other in real time come out in id order.
  if (!_running) return false;
  logMembership();
  // With no stations this stays at UINT64_MAX, so a run to an earlier time ends at once.
  uint64_t next = UINT64_MAX;
  for (const auto& [id, station] : _stations) next = std::min(next, station.deadline);
  // For a run to 5000000 with deadlines 3000000 and 8000000, the first pass goes to 3000000 and
  // wakes one station. If that one next waits until 9000000, the run ends here at 5000000 with
  // both still waiting.
  if (next > _runUntil) {
    _now = std::max(_now, _runUntil);
    _capture.writeDue(_now);
    _running = false;
    _log.flush();
    _control.answer(_runClient, "now " + std::to_string(_now));
    return false;
  }
  // max keeps time from going back when a station names a deadline already past.
  _now = std::max(_now, next);
  _steps++;
  for (auto& [id, station] : _stations) {
    if (station.deadline > _now) continue;
    // Cleared until the station sends its next wait, so that the same deadline is not served
    // twice.
    station.deadline = UINT64_MAX;
    station.outbox.emplace_back();  // an empty message: "time is now"
  }
  _capture.writeDue(_now);
  return true;
}

void VirtualTimeEther::runControl(const EtherControl::Command& command) {
  const std::string& line = command.line;
  if (line == "now") {
    _control.answer(command.client, "now " + std::to_string(_now));
  } else if (line == "stations") {
    _control.answer(command.client, stationList());
  } else if (line.rfind("wait stations ", 0) == 0) {
    size_t count;
    // 14 is the length of "wait stations ". The client hears nothing more until answerWaiters
    // finds the count reached.
    if (!parseCount(line.substr(14), count)) {
      _control.answer(command.client, "error not a number of stations: " + line.substr(14));
      return;
    }
    _stationWaiters.push_back({command.client, count});
  } else if (line.rfind("go ", 0) == 0) {
    std::string refusal;
    if (parseGo(line, _now, _running, _runUntil, refusal)) {
      // An accepted run gets no answer yet; stepTime sends it when the run is over.
      _running = true;
      _runClient = command.client;
    } else {
      _control.answer(command.client, refusal);
    }
  } else if (Medium::isChange(line)) {
    // Faults a scenario puts on the medium, from this instant on.
    std::string error;
    _control.answer(command.client, _medium.change(line, error) ? "ok" : "error " + error);
  } else {
    _control.answer(command.client, "error unknown command: " + line);
  }
}

void VirtualTimeEther::answerWaiters() {
  for (auto it = _stationWaiters.begin(); it != _stationWaiters.end();) {
    // More than the count is enough too: with 5 stations present, waiters for 3 and for 5 are both
    // answered and dropped.
    if (_stations.size() < it->count) {
      ++it;
      continue;
    }
    _control.answer(it->client, stationList());
    it = _stationWaiters.erase(it);
  }
}

std::string VirtualTimeEther::stationList() const {
  std::string text = "stations " + std::to_string(_stations.size());
  for (const auto& [id, station] : _stations) text += " " + std::to_string(id);
  return text;
}

}  // namespace simradio
