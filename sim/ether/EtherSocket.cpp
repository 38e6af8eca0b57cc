#include "EtherSocket.h"

#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

EtherSocket::EtherSocket() : _outgoing(SEND_BATCH), _sendMsgs(SEND_BATCH), _sendIov(SEND_BATCH) {}

EtherSocket::~EtherSocket() {
  if (_fd >= 0) close(_fd);
}

bool EtherSocket::listen(const std::string& host_port, std::string& error) {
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

std::string EtherSocket::address() const { return boundAddress(_fd); }

void EtherSocket::readErrors(Handler& handler) {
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
    if (unreachable) handler.unreachable(to, msg.msg_namelen);
  }
}

void EtherSocket::receiveAll(Handler& handler) {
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
    for (int i = 0; i < n; i++) handler.datagram(bufs[i], msgs[i].msg_len, from[i], msgs[i].msg_hdr.msg_namelen);
    received += n;
    if (unsigned(n) < RECEIVE_CHUNK) return;
  }
}

void EtherSocket::queue(const uint8_t* buf, size_t len, const sockaddr_storage& to, socklen_t to_len,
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

void EtherSocket::sendQueued() {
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
      if (_outgoing[sent].delivery) _undelivered++;
      sent++;
      retried = false;
    }
  }
  _queued = 0;
}

}  // namespace simradio
