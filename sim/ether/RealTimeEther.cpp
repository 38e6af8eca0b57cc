/*
 * Runs the ether on the host's monotonic clock in a single poll loop. onAir hands a message
 * straight to relay or relayCut, and deliver and passCut only queue the encoded result for a
 * station; run sends the queue after flushing the log. The same loop wakes for captures that are
 * due and removes stations that have gone silent.
 */
#include "RealTimeEther.h"

#include <poll.h>

#include <cerrno>
#include <vector>

#include "Clock.h"
#include "HostPort.h"

namespace simradio {

namespace {

/// How often silent stations are looked for.
constexpr int EXPIRY_CHECK_MS = 1000;

}  // namespace

RealTimeEther::RealTimeEther(const Topology& topology, FILE* log, uint64_t seed, const EtherLimits& limits)
    : Ether(topology, log, seed, limits), _startNs(platform::monotonicNanos()) {}

uint64_t RealTimeEther::nowNs() const { return platform::monotonicNanos(); }

void RealTimeEther::run(int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{_socket.fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // Written captures and silent stations are looked at no later than they are due.
    int wait_ms = _capture.writeDue(platform::monotonicNanos());
    // A negative wait would let poll block for good, so it too becomes 1000 ms; a longer one would
    // delay the expiry check.
    if (wait_ms < 0 || wait_ms > EXPIRY_CHECK_MS) wait_ms = EXPIRY_CHECK_MS;
    if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) return;
    // Any event on stop_fd ends the loop, an error or hang-up as well as data.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLERR) readSocketErrors();
    if (fds[0].revents & POLLIN) receiveDatagrams();
    _log.flush();  // what a station is about to be told is in the log before it is told
    _socket.sendQueued();
    expireSilentStations();
    _log.flush();
  }
}

void RealTimeEther::onAir(const AirMessage& msg) {
  if (msg.type == AirType::Cut) {
    relayCut(msg.frame.sender, msg.frame.seq, msg.onAirNs);
  } else {
    relay(msg.frame);
  }
}

void RealTimeEther::deliver(int32_t id, const AirFrame& frame, float rssi, float snr) {
  uint8_t buf[AIR_DATAGRAM_MAX];
  queueTo(id, buf, encodeDeliver(buf, frame, rssi, snr), true);
}

void RealTimeEther::passCut(int32_t id, int32_t sender, uint32_t seq, uint64_t on_air_ns) {
  uint8_t buf[AIR_DATAGRAM_MAX];
  queueTo(id, buf, encodeCut(buf, sender, seq, on_air_ns));
}

void RealTimeEther::noteMembership(const char* event, int32_t id, const sockaddr_storage& addr, socklen_t len,
                                   const char* reason) {
  char line[256];
  int n = snprintf(line, sizeof(line), "{\"t_ms\":%.3f,\"event\":\"%s\",\"id\":%d,\"addr\":\"%s\"", elapsedMs(), event,
                   id, formatAddress(addr, len).c_str());
  if (reason && n > 0 && size_t(n) < sizeof(line))
    snprintf(line + n, sizeof(line) - size_t(n), ",\"reason\":\"%s\"", reason);
  _log.line("%s}\n", line);
}

void RealTimeEther::expireSilentStations() {
  double now = elapsedMs();
  // The loop may come round far more often than this, but the members are walked at most once a
  // second.
  if (now < _nextExpiryMs) return;
  _nextExpiryMs = now + EXPIRY_CHECK_MS;
  std::vector<int32_t> silent;
  for (const auto& [id, member] : _membership.members()) {
    if (_membership.silent(member, now)) silent.push_back(id);
  }
  // Removal waits until the walk over the members is done, and comes after the log line, which
  // still reads the member's address.
  for (int32_t id : silent) {
    const Membership::Member* member = _membership.find(id);
    _log.line("{\"t_ms\":%.3f,\"event\":\"expired\",\"id\":%d,\"addr\":\"%s\"}\n", now, id,
              formatAddress(member->addr, member->len).c_str());
    removeStation(id);
  }
}

}  // namespace simradio
