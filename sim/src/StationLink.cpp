#include "StationLink.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "HostPort.h"

namespace simradio {

namespace {

/// The membership is renewed this often, so that a restarted ether learns its stations again.
constexpr uint64_t KEEPALIVE_NS = 5000000000ull;
constexpr int JOIN_ATTEMPTS = 3;
constexpr int JOIN_WAIT_MS = 1000;
/// After "id taken", the next join goes this soon.
constexpr uint64_t ID_TAKEN_RETRY_MS = 200;

/// The same host and port (what else the two addresses carry does not matter).
bool sameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto &x = reinterpret_cast<const sockaddr_in&>(a), &y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto &x = reinterpret_cast<const sockaddr_in6&>(a), &y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

void drain(int fd) {
  uint64_t count;
  while (read(fd, &count, sizeof(count)) == ssize_t(sizeof(count))) {
  }
}

}  // namespace

int StationLink::open(int id, const std::string& bind_addr, const std::string& ether_addr) {
  close();
  _id = id;
  _isolated = ether_addr.empty();
  _etherText = ether_addr;

  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* local = nullptr;
  if (getaddrinfo(bind_addr.c_str(), "0", &hints, &local) != 0 || !local) {
    fprintf(stderr, "[simradio] cannot use the bind address '%s'\n", bind_addr.c_str());
    return -1;
  }
  int fd = socket(local->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool bound = fd >= 0 && bind(fd, local->ai_addr, local->ai_addrlen) == 0;
  int family = local->ai_family;
  freeaddrinfo(local);
  if (!bound) {
    fprintf(stderr, "[simradio] cannot bind to %s: %s\n", bind_addr.c_str(), strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(_sendMu);
    _fd = fd;
  }
  if (!_isolated && (!resolveEther(ether_addr, family) || !handshake())) {
    close();
    return -1;
  }
  if (_virtual) return 0;  // the node thread serves the ether (waitFor)
  _wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(_armMu);
    _timer = platform::createTimer();
  }
  _stop = false;
  _thread = std::thread(&StationLink::run, this);
  return 0;
}

void StationLink::close() {
  if (_thread.joinable()) {
    _stop = true;
    kick();
    _thread.join();
  }
  leave();
  std::lock_guard<std::mutex> lock(_sendMu);
  std::lock_guard<std::mutex> arm_lock(_armMu);
  if (_fd >= 0) ::close(_fd);
  if (_wake >= 0) ::close(_wake);
  if (_timer >= 0) ::close(_timer);
  _fd = _wake = _timer = -1;
  _etherLen = 0;
}

bool StationLink::resolveEther(const std::string& ether_addr, int family) {
  std::string host, port;
  if (!splitHostPort(ether_addr, host, port)) {
    fprintf(stderr, "[simradio] the ether address '%s' is not host:port\n", ether_addr.c_str());
    return false;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    fprintf(stderr, "[simradio] cannot resolve the ether address '%s'\n", ether_addr.c_str());
    return false;
  }
  memcpy(&_ether, res->ai_addr, res->ai_addrlen);
  _etherLen = socklen_t(res->ai_addrlen);
  freeaddrinfo(res);
  return true;
}

void StationLink::sendJoin() {
  uint8_t buf[AIR_DATAGRAM_MAX];
  size_t n = encodeJoin(buf, _id);
  std::lock_guard<std::mutex> lock(_sendMu);
  if (_fd >= 0 && _etherLen) sendto(_fd, buf, n, 0, reinterpret_cast<sockaddr*>(&_ether), _etherLen);
}

void StationLink::leave() {
  uint8_t buf[AIR_DATAGRAM_MAX];
  size_t n = encodeLeave(buf, _id);
  std::lock_guard<std::mutex> lock(_sendMu);
  if (_fd >= 0 && _etherLen && _joined)
    sendto(_fd, buf, n, 0, reinterpret_cast<sockaddr*>(&_ether), _etherLen);
  _joined = false;
}

bool StationLink::receiveFromEther(AirMessage& msg) {
  uint8_t buf[AIR_DATAGRAM_MAX];
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(_fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return false;
    // Only the ether this station joined may deliver to it; anyone else's datagrams are dropped.
    if (sameEndpoint(from, _ether) && decodeAirMessage(buf, size_t(n), msg)) return true;
  }
}

void StationLink::reportRefusal(const AirMessage& msg) {
  fprintf(stderr, "[simradio] the ether at %s refused station id %d: %s\n", _etherText.c_str(),
          int(msg.station), joinRefusalText(msg.refusal));
}

bool StationLink::handshake() {
  AirMessage refused;
  bool was_refused = false;
  for (int attempt = 0; attempt < JOIN_ATTEMPTS; attempt++) {
    sendJoin();
    uint64_t end = platform::monotonicMillis() + JOIN_WAIT_MS;
    for (uint64_t now = platform::monotonicMillis(); now < end; now = platform::monotonicMillis()) {
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, int(end - now)) <= 0) continue;
      AirMessage msg;
      while (receiveFromEther(msg)) {
        if (msg.station != _id) continue;
        if (msg.type == AirType::JoinRefused) {
          if (msg.refusal != JoinRefusal::IdTaken) {
            reportRefusal(msg);
            return false;
          }
          // The holder may be a node that has just ended; the ether finds out at once and the
          // next join is taken.
          refused = msg;
          was_refused = true;
          end = std::min(end, platform::monotonicMillis() + ID_TAKEN_RETRY_MS);
          continue;
        }
        if (msg.type != AirType::JoinAck) continue;
        if (msg.virtualTime) enterVirtualTime(msg);
        _captureDb = msg.captureDb;
        if (LinkClient* c = _client.load()) c->setCaptureDb(msg.captureDb);
        _joined = true;
        return true;
      }
    }
  }
  if (was_refused) {
    reportRefusal(refused);
  } else {
    fprintf(stderr, "[simradio] no answer from the ether at %s\n", _etherText.c_str());
  }
  return false;
}

void StationLink::transmit(const AirFrame& frame) {
  if (_isolated) return;
  AirFrame stamped = frame;
  stamped.sender = _id;
  uint8_t buf[AIR_DATAGRAM_MAX];
  size_t n = encodeTransmit(buf, stamped);
  std::lock_guard<std::mutex> lock(_sendMu);
  if (_fd >= 0 && _etherLen) sendto(_fd, buf, n, 0, reinterpret_cast<sockaddr*>(&_ether), _etherLen);
}

void StationLink::transmitCut(uint32_t seq, uint64_t on_air_ns) {
  if (_isolated) return;
  uint8_t buf[AIR_DATAGRAM_MAX];
  size_t n = encodeCut(buf, _id, seq, on_air_ns);
  std::lock_guard<std::mutex> lock(_sendMu);
  if (_fd >= 0 && _etherLen) sendto(_fd, buf, n, 0, reinterpret_cast<sockaddr*>(&_ether), _etherLen);
}

void StationLink::kick() {
  if (_wake < 0) return;
  uint64_t one = 1;
  ssize_t ignored = write(_wake, &one, sizeof(one));
  (void)ignored;
}

void StationLink::receiveAll() {
  AirMessage msg;
  while (receiveFromEther(msg)) {
    if (msg.type == AirType::JoinRefused && msg.station == _id && _joined) {
      // A restarted ether gave the id to another station before this one renewed it.
      reportRefusal(msg);
      _joined = false;
    }
    LinkClient* c = _client.load();
    if (!c) continue;
    if (msg.type == AirType::Deliver) c->deliver(msg, platform::monotonicNanos());
    if (msg.type == AirType::Cut) c->cut(msg, platform::monotonicNanos());
    if (msg.type == AirType::JoinAck) {
      _joined = true;
      _captureDb = msg.captureDb;
      c->setCaptureDb(msg.captureDb);
    }
  }
}

void StationLink::wakeAt(uint64_t at) {
  std::lock_guard<std::mutex> lock(_armMu);
  _clientAt = at;
  armLocked();
}

void StationLink::armLocked() {
  uint64_t at = std::min(_clientAt, _keepaliveAt);
  if (at == _armedAt || _timer < 0) return;
  _armedAt = at;
  if (at == UINT64_MAX) {
    platform::armTimer(_timer, 0);
    return;
  }
  // The timer descriptor fires on time, where poll's own time-out may overrun by 0.1 % of the wait
  // (a third of a millisecond at the end of a long frame). 0 would disarm it, hence at least 1 ns.
  uint64_t now = platform::monotonicNanos();
  platform::armTimer(_timer, at > now ? at - now : 1);
}

void StationLink::run() {
  {
    std::lock_guard<std::mutex> lock(_armMu);
    _keepaliveAt = _isolated ? UINT64_MAX : platform::monotonicNanos() + KEEPALIVE_NS;
    _armedAt = 0;
    armLocked();
  }
  while (!_stop) {
    // Every deadline is on the timer, so the thread sleeps until a datagram, the timer or a kick.
    pollfd fds[3] = {{_fd, POLLIN, 0}, {_wake, POLLIN, 0}, {_timer, POLLIN, 0}};
    ppoll(fds, 3, nullptr, nullptr);
    if (fds[1].revents) drain(_wake);
    if (fds[2].revents) {
      std::lock_guard<std::mutex> lock(_armMu);
      drain(_timer);
      _armedAt = 0;  // a fired one-shot timer is disarmed
    }
    if (fds[0].revents) receiveAll();
    uint64_t now = platform::monotonicNanos();
    LinkClient* c = _client.load();
    bool keepalive_due;
    {
      std::lock_guard<std::mutex> lock(_armMu);
      keepalive_due = now >= _keepaliveAt;
      if (keepalive_due) _keepaliveAt = now + KEEPALIVE_NS;
      if (!c) armLocked();  // else the client sets the timer once it has run what is due
    }
    if (keepalive_due) sendJoin();
    if (c) c->runDue(now);
  }
}

// ---- virtual time ----

namespace {

/// How long the node thread waits for the ether before it renews its join (which also shows it
/// whether the ether is still there).
constexpr int VIRTUAL_STALL_MS = 5000;

/// The most descriptors a wait may watch besides the link's own (the idle wait's wake event and
/// timer and its 16 watched descriptors).
constexpr int MAX_WAIT_FDS = 18;

bool readyNow(pollfd* fds, int nfds) { return nfds > 0 && poll(fds, nfds_t(nfds), 0) > 0; }

}  // namespace

void StationLink::enterVirtualTime(const AirMessage& ack) {
  _virtual = true;
  _start = ack.start;
  _step = 0;
  _reported = false;
  platform::enterVirtualTime(this, ack.start.nowNs, ack.start.wallAtZeroUs);
}

void StationLink::waitFor(uint64_t deadline, pollfd* fds, int nfds) {
  for (int i = 0; i < nfds; i++) fds[i].revents = 0;
  pollfd all[1 + MAX_WAIT_FDS];
  if (nfds > MAX_WAIT_FDS) nfds = MAX_WAIT_FDS;
  for (;;) {
    runClientIfDue();
    if (readyNow(fds, nfds) || platform::virtualNow() >= deadline) {
      if (_reported) claimInstant();
      return;
    }
    reportWait(deadline);
    all[0] = {_fd, POLLIN, 0};
    for (int i = 0; i < nfds; i++) all[1 + i] = {fds[i].fd, fds[i].events, 0};
    int rc = poll(all, nfds_t(1 + nfds), VIRTUAL_STALL_MS);
    if (rc == 0) {
      sendJoin();  // still here; a vanished ether answers "unreachable"
      continue;
    }
    if (all[0].revents) serveEther(0);
  }
}

void StationLink::runClientIfDue() {
  uint64_t at;
  {
    std::lock_guard<std::mutex> lock(_armMu);
    at = _clientAt;
  }
  uint64_t now = platform::virtualNow();
  LinkClient* c = _client.load();
  if (c && at <= now) c->runDue(now);
}

void StationLink::reportWait(uint64_t deadline) {
  {
    std::lock_guard<std::mutex> lock(_armMu);
    deadline = std::min(deadline, _clientAt);
  }
  uint64_t medium = platform::toMediumTime(deadline);
  if (_reported && medium == _reportedDeadline) return;
  uint8_t buf[AIR_DATAGRAM_MAX];
  size_t n = encodeWait(buf, _id, _step, medium, platform::toMediumTime(platform::virtualNow()));
  {
    std::lock_guard<std::mutex> lock(_sendMu);
    if (_fd >= 0 && _etherLen) sendto(_fd, buf, n, 0, reinterpret_cast<sockaddr*>(&_ether), _etherLen);
  }
  _reported = true;
  _reportedDeadline = medium;
}

void StationLink::serveEther(int timeout_ms) {
  if (timeout_ms > 0) {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
  }
  AirMessage msg;
  for (;;) {
    if (!receiveFromEther(msg)) {
      // The rest of a batch is on its way: nothing else may run before it is dealt with.
      pollfd p{_fd, POLLIN, 0};
      if (!_batchOpen || poll(&p, 1, VIRTUAL_STALL_MS) <= 0) return;
      continue;
    }
    switch (msg.type) {
      case AirType::Advance:
      case AirType::Deliver:
      case AirType::Cut:
        if (msg.station == _id || msg.type != AirType::Advance) handleStep(msg);
        break;
      case AirType::JoinRefused:
        if (msg.station == _id) reportRefusal(msg);
        break;
      default: break;  // answers to keep-alives
    }
  }
}

void StationLink::handleStep(const AirMessage& msg) {
  if (msg.type != AirType::Advance && !msg.stamped) return;  // not from an ether that owns time
  _step = msg.step;
  _reported = false;
  _batchOpen = msg.more;
  platform::catchUpWithMedium(msg.nowNs);
  uint64_t now = platform::virtualNow();
  LinkClient* c = _client.load();
  if (msg.type == AirType::Advance) {
    if (msg.claimed) _claimed = true;
  } else if (c && msg.type == AirType::Deliver) {
    c->deliver(msg, now);
  } else if (c) {
    c->cut(msg, now);
  }
}

void StationLink::claimInstant() {
  uint8_t buf[AIR_DATAGRAM_MAX];
  size_t n = encodeBusy(buf, _id);
  {
    std::lock_guard<std::mutex> lock(_sendMu);
    if (_fd >= 0 && _etherLen) sendto(_fd, buf, n, 0, reinterpret_cast<sockaddr*>(&_ether), _etherLen);
  }
  _claimed = false;
  while (!_claimed) serveEther(VIRTUAL_STALL_MS);
  _reported = false;
}

}  // namespace simradio
