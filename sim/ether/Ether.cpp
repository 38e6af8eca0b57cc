#include "Ether.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "Clock.h"
#include "HostPort.h"
#include "WholeNumber.h"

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
/// How often silent stations are looked for.
constexpr int EXPIRY_CHECK_MS = 1000;

// What a transmission must look like to be relayed: an SX1262 radiates -17 to +22 dBm between
// 150 and 960 MHz, with some room for an outside amplifier, and no real frame is empty or takes
// longer than a few minutes (255 bytes at SF12 and 7.8 kHz take under 4).
constexpr float MIN_TX_POWER_DBM = -20.0f;
constexpr float MAX_TX_POWER_DBM = 30.0f;
constexpr uint32_t MIN_FREQ_HZ = 150000000;
constexpr uint32_t MAX_FREQ_HZ = 960000000;
constexpr uint64_t MAX_AIRTIME_NS = 300ull * 1000000000ull;

/// Why a transmission cannot be real, or null when it can.
const char* implausibility(const AirFrame& f) {
  if (f.len == 0) return "empty frame";
  if (!(f.powerDbm >= MIN_TX_POWER_DBM && f.powerDbm <= MAX_TX_POWER_DBM)) return "power out of range";
  if (f.freqHz < MIN_FREQ_HZ || f.freqHz > MAX_FREQ_HZ) return "frequency out of range";
  if (timeOnAirNs(f.lora, f.len) > MAX_AIRTIME_NS) return "time on air too long";
  return nullptr;
}

bool sameAddress(const sockaddr_storage& a, socklen_t alen, const sockaddr_storage& b, socklen_t blen) {
  return alen == blen && memcmp(&a, &b, alen) == 0;
}

/// The same host, whatever the port.
bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

}  // namespace

Ether::Ether(const Topology& topology, FILE* log, uint64_t seed, const EtherLimits& limits)
    : _topology(topology),
      _limits(limits),
      _log(log),
      _rng(seed),
      _startNs(platform::monotonicNanos()),
      _outgoing(SEND_BATCH),
      _sendMsgs(SEND_BATCH),
      _sendIov(SEND_BATCH),
      _seed(seed) {}

Ether::~Ether() {
  if (_fd >= 0) close(_fd);
  if (_stallTimer >= 0) close(_stallTimer);
}

bool Ether::listen(const std::string& host_port, std::string& error) {
  std::string host, port;
  if (!splitHostPort(host_port, host, port)) {
    error = "'" + host_port + "' is not HOST:PORT";
    return false;
  }
  long long port_number;
  if (!platform::parseWholeNumber(port.c_str(), 0, 65535, port_number)) {
    error = "'" + host_port + "': the port must be a number from 0 to 65535";
    return false;
  }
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
  // Report stations that have gone (their port answers "unreachable"), so that they are forgotten
  // at once and a restarted node can take its id again without waiting for the old one to expire.
  int on = 1;
  bool v6 = address().front() == '[';
  setsockopt(_fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &on, sizeof(on));
  // Bursts of frames to many stations should queue, not drop.
  int size = 4 << 20;
  setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  return true;
}

std::string Ether::address() const { return boundAddress(_fd); }

double Ether::elapsedMs() const {
  return _virtual ? double(_now) / 1e6 : double(platform::monotonicNanos() - _startNs) / 1e6;
}

uint64_t Ether::nowNs() const { return _virtual ? _now : platform::monotonicNanos(); }

void Ether::run(int stop_fd) {
  if (_virtual) {
    runVirtual(stop_fd);
    return;
  }
  for (;;) {
    pollfd fds[2] = {{_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // Written captures and silent stations are looked at no later than they are due.
    int wait_ms = _capture.writeDue(platform::monotonicNanos());
    if (wait_ms < 0 || wait_ms > EXPIRY_CHECK_MS) wait_ms = EXPIRY_CHECK_MS;
    if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (fds[0].revents & POLLERR) forgetUnreachableStations();
    if (fds[0].revents & POLLIN) receiveAll();
    _log.flush();  // what a station is about to be told is in the log before it is told
    sendQueued();
    expireSilentStations();
    _log.flush();
  }
}

void Ether::forgetUnreachableStations() {
  for (;;) {
    sockaddr_storage to{};
    uint8_t data[AIR_DATAGRAM_MAX];
    alignas(cmsghdr) char control[512];
    iovec iov{data, sizeof(data)};
    msghdr msg{};
    msg.msg_name = &to;  // where the datagram that was refused went
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(_fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    bool unreachable = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      bool error = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                   (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
      if (error)
        unreachable =
            unreachable || reinterpret_cast<sock_extended_err*>(CMSG_DATA(c))->ee_errno == ECONNREFUSED;
    }
    if (unreachable) forgetStationAt(to, msg.msg_namelen);
  }
}

void Ether::forgetStationAt(const sockaddr_storage& addr, socklen_t len) {
  for (auto it = _stations.begin(); it != _stations.end(); ++it) {
    if (!sameAddress(it->second.addr, it->second.len, addr, len)) continue;
    noteMembership("gone", it->first, addr, len);
    _stations.erase(it);
    return;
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

void Ether::queue(const uint8_t* buf, size_t len, const sockaddr_storage& to, socklen_t to_len,
                  bool delivery) {
  if (_queued == SEND_BATCH) sendQueued();
  Outgoing& out = _outgoing[_queued];
  out.delivery = delivery;
  memcpy(&out.to, &to, to_len);
  memcpy(out.data, buf, len);
  _sendIov[_queued] = {out.data, len};
  mmsghdr& m = _sendMsgs[_queued];
  m = {};
  m.msg_hdr.msg_name = &out.to;
  m.msg_hdr.msg_namelen = to_len;
  m.msg_hdr.msg_iov = &_sendIov[_queued];
  m.msg_hdr.msg_iovlen = 1;
  _queued++;
}

void Ether::sendQueued() {
  size_t sent = 0;
  bool retried = false;
  while (sent < _queued) {
    int n = sendmmsg(_fd, &_sendMsgs[sent], unsigned(_queued - sent), 0);
    if (n > 0) {
      sent += size_t(n);
      retried = false;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{_fd, POLLOUT, 0};
      if (poll(&p, 1, SEND_WAIT_MS) <= 0) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (!retried) {
      // A station that has gone answers "unreachable", and the socket reports that on its next
      // send, whoever it is for: the report is consumed now, so the datagram goes again.
      retried = true;
    } else {
      // This datagram itself cannot go (and is not counted as delivered); the rest can.
      if (_outgoing[sent].delivery) _counters.deliveries--;
      sent++;
      retried = false;
    }
  }
  _queued = 0;
}

void Ether::handle(const uint8_t* buf, size_t len, const sockaddr_storage& from, socklen_t from_len) {
  AirMessage msg;
  const char* why = nullptr;
  if (len > AIR_DATAGRAM_MAX || !decodeAirMessage(buf, len, msg) ||
      (msg.type != AirType::Join && msg.type != AirType::Leave && msg.type != AirType::Transmit &&
       msg.type != AirType::Cut && !(_virtual && (msg.type == AirType::Wait || msg.type == AirType::Busy)))) {
    why = "not a station message";
  } else if (msg.type == AirType::Cut && !joinedFrom(msg.frame.sender, from, from_len)) {
    why = "cut by another than the sender";  // only the station that sent a frame may cut it short
  } else if (msg.type == AirType::Transmit) {
    why = implausibility(msg.frame);
  }
  if (why) {
    _counters.malformed++;
    _log.line("{\"t_ms\":%.3f,\"event\":\"malformed\",\"addr\":\"%s\",\"len\":%zu,\"reason\":\"%s\"}\n",
              elapsedMs(), formatAddress(from, from_len).c_str(), len, why);
    return;
  }
  if (msg.type == AirType::Join) {
    join(msg.station, from, from_len);
  } else if (msg.type == AirType::Leave) {
    leave(msg.station, from, from_len);
  } else if (msg.type == AirType::Wait) {
    handleWait(msg, from, from_len);
  } else if (msg.type == AirType::Busy) {
    handleBusy(msg, from, from_len);
  } else if (_virtual) {
    // Held until every station has done what it does at this instant, so that the order in which
    // their datagrams happened to arrive does not matter.
    _held.push_back({msg.type == AirType::Cut, msg.frame, msg.onAirNs});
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
  double now = elapsedMs();
  uint8_t buf[AIR_DATAGRAM_MAX];
  auto it = _stations.find(id);
  if (it != _stations.end() && sameAddress(it->second.addr, it->second.len, from, from_len)) {
    it->second.lastJoinMs = now;  // a keep-alive
  } else if (std::optional<JoinRefusal> why = refusal(id, from, from_len)) {
    // If the holder has gone, its port answers this with "unreachable" and it is forgotten before
    // the newcomer asks again.
    if (*why == JoinRefusal::IdTaken) probe(id, it->second);
    noteMembership("refused", id, from, from_len, joinRefusalText(*why));
    queue(buf, encodeJoinRefused(buf, id, *why), from, from_len);
    return;
  } else {
    Station& joined = _stations[id] = Station();
    joined.addr = from;
    joined.len = from_len;
    joined.lastJoinMs = now;
    // It owes the answer to its join: its first wait.
    joined.owedSinceNs = platform::monotonicNanos();
    noteMembership("join", id, from, from_len);
  }
  VirtualStart start{_now, stationSeed(id), _vt.wallAtZeroUs};
  queue(buf, encodeJoinAck(buf, id, float(_topology.captureDb()), _virtual ? &start : nullptr), from, from_len);
}

std::optional<JoinRefusal> Ether::refusal(int32_t id, const sockaddr_storage& from,
                                          socklen_t from_len) const {
  // A station that has gone silent no longer holds its id, even before it is swept away.
  double now = elapsedMs();
  auto held = _stations.find(id);
  bool taken = held != _stations.end();
  if (taken && now - held->second.lastJoinMs < double(_limits.expiryMs)) return JoinRefusal::IdTaken;
  size_t at_address = 0, at_host = 0;
  for (const auto& [other, station] : _stations) {
    if (other == id) continue;
    if (sameAddress(station.addr, station.len, from, from_len)) at_address++;
    if (sameHost(station.addr, from)) at_host++;
  }
  if (at_address >= _limits.perAddress || at_host >= _limits.perHost) return JoinRefusal::TooManyAtAddress;
  if (!taken && _stations.size() >= _limits.total) return JoinRefusal::MediumFull;
  return std::nullopt;
}

void Ether::probe(int32_t id, const Station& station) {
  uint8_t buf[AIR_DATAGRAM_MAX];
  // Harmless to a live holder.
  queue(buf, encodeJoinAck(buf, id, float(_topology.captureDb())), station.addr, station.len);
}

void Ether::leave(int32_t id, const sockaddr_storage& from, socklen_t from_len) {
  auto it = _stations.find(id);
  if (it == _stations.end() || !sameAddress(it->second.addr, it->second.len, from, from_len)) return;
  _stations.erase(it);
  noteMembership("leave", id, from, from_len);
}

void Ether::expireSilentStations() {
  if (_virtual) return;  // its stations do not renew their joins; silent ones are found stalled
  double now = elapsedMs();
  if (now < _nextExpiryMs) return;
  _nextExpiryMs = now + EXPIRY_CHECK_MS;
  for (auto it = _stations.begin(); it != _stations.end();) {
    if (now - it->second.lastJoinMs < double(_limits.expiryMs)) {
      ++it;
      continue;
    }
    _log.line("{\"t_ms\":%.3f,\"event\":\"expired\",\"id\":%d,\"addr\":\"%s\"}\n", now, it->first,
              formatAddress(it->second.addr, it->second.len).c_str());
    it = _stations.erase(it);
  }
}

void Ether::relay(const AirFrame& frame) {
  _counters.transmissions++;
  _capture.transmission(frame, nowNs());
  double t = _log.enabled() ? elapsedMs() : 0.0;
  _log.transmission(t, frame);
  uint8_t buf[AIR_DATAGRAM_MAX];
  for (auto& [id, station] : _stations) {
    if (id == frame.sender) continue;
    std::optional<LinkQuality> q = _topology.link(frame.sender, id, frame.powerDbm);
    if (!q || !std::isfinite(q->rssi) || !std::isfinite(q->snr)) continue;
    if (q->modelled && inaudible(q->rssi, q->snr, frame.lora, _topology.captureDb())) {
      _counters.inaudible++;
      continue;
    }
    if (q->loss > 0.0 && _uniform(_rng) < q->loss) {
      _counters.lost++;
      _log.lost(t, frame, id);
      continue;
    }
    float rssi = float(q->rssi), snr = float(q->snr);
    sendToStation(station, buf, encodeDeliver(buf, frame, rssi, snr), true, deferrable(station, frame, rssi, snr));
    _capture.heard(id, q->rssi, q->snr);
    _counters.deliveries++;
    _log.delivery(t, frame, id, q->rssi, q->snr);
  }
}

bool Ether::deferrable(Station& station, const AirFrame& frame, float rssi, float snr) {
  if (!_virtual) return false;
  // Below the demodulation floor (as the station's chip will compare it) a frame can lock no
  // receiver, whatever its settings.
  if (double(snr) >= demodFloorDb(frame.lora.sf)) {
    station.headers.watch(_now, station.clockNs, frame.lora, rssi);
    return false;
  }
  return !station.headers.threatened(_now, frame.lora, rssi, float(_topology.captureDb()));
}

void Ether::relayCut(int32_t sender, uint32_t seq, uint64_t on_air_ns) {
  _log.line("{\"t_ms\":%.3f,\"event\":\"cut\",\"from\":%d,\"seq\":%u,\"on_air_us\":%llu}\n", elapsedMs(),
            sender, seq, (unsigned long long)(on_air_ns / 1000));
  _capture.cut(sender, seq, on_air_ns);
  // Stations that never heard the frame ignore the notice.
  uint8_t buf[AIR_DATAGRAM_MAX];
  size_t n = encodeCut(buf, sender, seq, on_air_ns);
  for (auto& [id, station] : _stations) {
    if (id != sender) sendToStation(station, buf, n, false, _virtual && !station.headers.active(_now));
  }
}

void Ether::sendToStation(Station& station, const uint8_t* buf, size_t len, bool delivery, bool deferrable) {
  if (_virtual && deferrable) {
    defer(station, buf, len);
    return;
  }
  if (_virtual) {
    station.outbox.emplace_back(buf, buf + len);
    return;
  }
  queue(buf, len, station.addr, station.len, delivery);
}

void Ether::noteMembership(const char* event, int32_t id, const sockaddr_storage& addr, socklen_t len,
                           const char* reason) {
  char line[256];
  if (!_virtual) {
    int n = snprintf(line, sizeof(line), "{\"t_ms\":%.3f,\"event\":\"%s\",\"id\":%d,\"addr\":\"%s\"", elapsedMs(),
                     event, id, formatAddress(addr, len).c_str());
    if (reason && n > 0 && size_t(n) < sizeof(line))
      snprintf(line + n, sizeof(line) - size_t(n), ",\"reason\":\"%s\"", reason);
    _log.line("%s}\n", line);
    return;
  }
  // The addresses (ports) differ from run to run, so a reproducible log leaves them out.
  int n = snprintf(line, sizeof(line), "\"event\":\"%s\",\"id\":%d", event, id);
  if (reason && n > 0 && size_t(n) < sizeof(line))
    snprintf(line + n, sizeof(line) - size_t(n), ",\"reason\":\"%s\"", reason);
  _membership.push_back({id, line});
}

void Ether::logMembership() {
  std::stable_sort(_membership.begin(), _membership.end(),
                   [](const Membership& a, const Membership& b) { return a.id < b.id; });
  for (const Membership& m : _membership) _log.line("{\"t_ms\":%.3f,%s}\n", elapsedMs(), m.line.c_str());
  _membership.clear();
}

}  // namespace simradio
