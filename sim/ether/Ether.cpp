#include "Ether.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Clock.h"

namespace simradio {

namespace {

/// Datagrams read per wake-up before the log is flushed and the stop descriptor looked at.
constexpr int RECEIVE_BATCH = 256;
/// Datagrams read by one recvmmsg.
constexpr unsigned RECEIVE_CHUNK = 64;
/// Datagrams sent by one sendmmsg.
constexpr size_t SEND_BATCH = 256;
/// How long a full socket send buffer may hold the relay up before the rest of a batch is dropped.
constexpr int SEND_WAIT_MS = 100;

std::string formatAddress(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), port, sizeof(port),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  bool v6 = addr.ss_family == AF_INET6;
  return (v6 ? "[" : "") + std::string(host) + (v6 ? "]:" : ":") + port;
}

bool sameAddress(const sockaddr_storage& a, socklen_t alen, const sockaddr_storage& b, socklen_t blen) {
  return alen == blen && memcmp(&a, &b, alen) == 0;
}

}  // namespace

Ether::Ether(const Topology& topology, FILE* log, uint64_t seed)
    : _topology(topology),
      _log(log),
      _rng(seed),
      _startNs(platform::monotonicNanos()),
      _sendBuffers(SEND_BATCH * AIR_DATAGRAM_MAX),
      _sendMsgs(SEND_BATCH),
      _sendIov(SEND_BATCH) {}

Ether::~Ether() {
  if (_fd >= 0) close(_fd);
}

bool Ether::listen(const std::string& host_port, std::string& error) {
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == host_port.size()) {
    error = "'" + host_port + "' is not HOST:PORT";
    return false;
  }
  std::string host = host_port.substr(0, colon), port = host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    error = "cannot resolve '" + host_port + "'";
    return false;
  }
  _fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ok = _fd >= 0 && bind(_fd, res->ai_addr, res->ai_addrlen) == 0;
  freeaddrinfo(res);
  if (!ok) {
    error = "cannot bind " + host_port + ": " + strerror(errno);
    return false;
  }
  // Bursts of frames to many stations should queue, not drop.
  int size = 4 << 20;
  setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  return true;
}

std::string Ether::address() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  return formatAddress(addr, len);
}

double Ether::elapsedMs() const { return double(platform::monotonicNanos() - _startNs) / 1e6; }

void Ether::run(int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (fds[0].revents) receiveAll();
    sendQueued();
    _log.flush();
  }
}

void Ether::receiveAll() {
  static uint8_t bufs[RECEIVE_CHUNK][AIR_DATAGRAM_MAX + 1];
  static sockaddr_storage from[RECEIVE_CHUNK];
  mmsghdr msgs[RECEIVE_CHUNK];
  iovec iov[RECEIVE_CHUNK];
  for (int received = 0; received < RECEIVE_BATCH;) {
    for (unsigned i = 0; i < RECEIVE_CHUNK; i++) {
      iov[i] = {bufs[i], sizeof(bufs[i])};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(_fd, msgs, RECEIVE_CHUNK, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    for (int i = 0; i < n; i++) handle(bufs[i], msgs[i].msg_len, from[i], msgs[i].msg_hdr.msg_namelen);
    received += n;
    if (unsigned(n) < RECEIVE_CHUNK) return;
  }
}

void Ether::queue(const uint8_t* buf, size_t len, const Station& to) {
  if (_queued == SEND_BATCH) sendQueued();
  uint8_t* slot = &_sendBuffers[_queued * AIR_DATAGRAM_MAX];
  memcpy(slot, buf, len);
  _sendIov[_queued] = {slot, len};
  mmsghdr& m = _sendMsgs[_queued];
  m = {};
  m.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to.addr);
  m.msg_hdr.msg_namelen = to.len;
  m.msg_hdr.msg_iov = &_sendIov[_queued];
  m.msg_hdr.msg_iovlen = 1;
  _queued++;
}

void Ether::sendQueued() {
  size_t sent = 0;
  while (sent < _queued) {
    int n = sendmmsg(_fd, &_sendMsgs[sent], unsigned(_queued - sent), 0);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{_fd, POLLOUT, 0};
      if (poll(&p, 1, SEND_WAIT_MS) <= 0) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      sent++;  // this one datagram cannot go (say, an address the system refuses); the rest can
    }
  }
  _queued = 0;
}

void Ether::handle(const uint8_t* buf, size_t len, const sockaddr_storage& from, socklen_t from_len) {
  AirMessage msg;
  if (len > AIR_DATAGRAM_MAX || !decodeAirMessage(buf, len, msg) ||
      (msg.type != AirType::Join && msg.type != AirType::Transmit)) {
    _counters.malformed++;
    if (_log.enabled()) _log.malformed(elapsedMs(), formatAddress(from, from_len), len);
    return;
  }
  if (msg.type == AirType::Join) {
    join(msg.station, from, from_len);
  } else {
    relay(msg.frame);
  }
}

void Ether::join(int32_t id, const sockaddr_storage& from, socklen_t from_len) {
  auto it = _stations.find(id);
  if (it == _stations.end() || !sameAddress(it->second.addr, it->second.len, from, from_len)) {
    sendQueued();  // queued datagrams point at the addresses about to change
    _stations[id] = Station{from, from_len};
    if (_log.enabled()) _log.join(elapsedMs(), id, formatAddress(from, from_len));
  }
  uint8_t buf[AIR_DATAGRAM_MAX];
  size_t n = encodeJoinAck(buf, id, float(_topology.captureDb()));
  queue(buf, n, _stations[id]);
}

void Ether::relay(const AirFrame& frame) {
  _counters.transmissions++;
  double t = _log.enabled() ? elapsedMs() : 0.0;
  _log.transmission(t, frame);
  uint8_t buf[AIR_DATAGRAM_MAX];
  for (const auto& [id, station] : _stations) {
    if (id == frame.sender) continue;
    std::optional<LinkQuality> q = _topology.link(frame.sender, id, frame.powerDbm);
    if (!q) continue;
    if (q->modelled && inaudible(q->rssi, q->snr, frame.lora, _topology.captureDb())) {
      _counters.inaudible++;
      continue;
    }
    if (q->loss > 0.0 && _uniform(_rng) < q->loss) {
      _counters.lost++;
      _log.lost(t, frame, id);
      continue;
    }
    queue(buf, encodeDeliver(buf, frame, float(q->rssi), float(q->snr)), station);
    _counters.deliveries++;
    _log.delivery(t, frame, id, q->rssi, q->snr);
  }
}

}  // namespace simradio
