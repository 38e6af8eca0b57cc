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
    : _topology(topology), _log(log), _rng(seed), _startNs(platform::monotonicNanos()) {}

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
    int capture_wait_ms = _capture.writeDue(platform::monotonicNanos());
    if (poll(fds, 2, capture_wait_ms) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (fds[0].revents) receiveAll();
    fflush(_log);
  }
}

void Ether::receiveAll() {
  uint8_t buf[AIR_DATAGRAM_MAX + 1];
  for (int i = 0; i < RECEIVE_BATCH; i++) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return;
    handle(buf, size_t(n), from, from_len);
  }
}

void Ether::handle(const uint8_t* buf, size_t len, const sockaddr_storage& from, socklen_t from_len) {
  AirMessage msg;
  // Only the station that sent a frame may cut it short.
  if (len > AIR_DATAGRAM_MAX || !decodeAirMessage(buf, len, msg) ||
      (msg.type != AirType::Join && msg.type != AirType::Transmit && msg.type != AirType::Cut) ||
      (msg.type == AirType::Cut && !joinedFrom(msg.frame.sender, from, from_len))) {
    _counters.malformed++;
    fprintf(_log, "{\"t_ms\":%.3f,\"event\":\"malformed\",\"addr\":\"%s\",\"len\":%zu}\n", elapsedMs(),
            formatAddress(from, from_len).c_str(), len);
    return;
  }
  if (msg.type == AirType::Join) {
    join(msg.station, from, from_len);
  } else if (msg.type == AirType::Cut) {
    relayCut(msg.frame.sender, msg.frame.seq, msg.onAirNs);
  } else {
    relay(msg.frame);
  }
}

bool Ether::joinedFrom(int32_t id, const sockaddr_storage& from, socklen_t from_len) const {
  auto it = _stations.find(id);
  return it != _stations.end() && sameAddress(it->second.addr, it->second.len, from, from_len);
}

void Ether::join(int32_t id, const sockaddr_storage& from, socklen_t from_len) {
  auto it = _stations.find(id);
  if (it == _stations.end() || !sameAddress(it->second.addr, it->second.len, from, from_len)) {
    _stations[id] = Station{from, from_len};
    fprintf(_log, "{\"t_ms\":%.3f,\"event\":\"join\",\"id\":%d,\"addr\":\"%s\"}\n", elapsedMs(), id,
            formatAddress(from, from_len).c_str());
  }
  uint8_t buf[AIR_DATAGRAM_MAX];
  size_t n = encodeJoinAck(buf, id, float(_topology.captureDb()));
  sendto(_fd, buf, n, 0, reinterpret_cast<const sockaddr*>(&from), from_len);
}

void Ether::relay(const AirFrame& frame) {
  _counters.transmissions++;
  _capture.transmission(frame, platform::monotonicNanos());
  double t = elapsedMs();
  fprintf(_log,
          "{\"t_ms\":%.3f,\"event\":\"tx\",\"from\":%d,\"seq\":%u,\"len\":%u,\"freq_hz\":%u,\"sf\":%u,"
          "\"bw_hz\":%.0f,\"power_dbm\":%.1f,\"airtime_us\":%llu}\n",
          t, frame.sender, frame.seq, frame.len, frame.freqHz, frame.lora.sf, bandwidthHz(frame.lora.bwCode),
          double(frame.powerDbm), (unsigned long long)(timeOnAirNs(frame.lora, frame.len) / 1000));
  uint8_t buf[AIR_DATAGRAM_MAX];
  for (const auto& [id, station] : _stations) {
    if (id == frame.sender) continue;
    std::optional<LinkQuality> q = _topology.link(frame.sender, id, frame.powerDbm);
    if (!q) continue;
    if (q->loss > 0.0 && _uniform(_rng) < q->loss) {
      _counters.lost++;
      fprintf(_log, "{\"t_ms\":%.3f,\"event\":\"lost\",\"from\":%d,\"to\":%d,\"seq\":%u}\n", t, frame.sender,
              id, frame.seq);
      continue;
    }
    size_t n = encodeDeliver(buf, frame, float(q->rssi), float(q->snr));
    sendto(_fd, buf, n, 0, reinterpret_cast<const sockaddr*>(&station.addr), station.len);
    _capture.heard(id, q->rssi, q->snr);
    _counters.deliveries++;
    fprintf(_log,
            "{\"t_ms\":%.3f,\"event\":\"rx\",\"from\":%d,\"to\":%d,\"seq\":%u,\"rssi\":%.1f,\"snr\":%.1f}\n",
            t, frame.sender, id, frame.seq, q->rssi, q->snr);
  }
}

void Ether::relayCut(int32_t sender, uint32_t seq, uint64_t on_air_ns) {
  fprintf(_log, "{\"t_ms\":%.3f,\"event\":\"cut\",\"from\":%d,\"seq\":%u,\"on_air_us\":%llu}\n", elapsedMs(),
          sender, seq, (unsigned long long)(on_air_ns / 1000));
  _capture.cut(sender, seq, on_air_ns);
  // Stations that never heard the frame ignore the notice.
  uint8_t buf[AIR_DATAGRAM_MAX];
  size_t n = encodeCut(buf, sender, seq, on_air_ns);
  for (const auto& [id, station] : _stations) {
    if (id != sender) sendto(_fd, buf, n, 0, reinterpret_cast<const sockaddr*>(&station.addr), station.len);
  }
}

}  // namespace simradio
