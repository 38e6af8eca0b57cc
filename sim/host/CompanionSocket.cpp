/*
 * Serves a byte stream to one TCP client at a time, without ever blocking on a socket. A caller
 * gathers the descriptors with addTo, waits on them, and passes the results to collect, which
 * accepts a client or receives into a ring buffer. Reads drain that ring, which give can also
 * fill, while writes bypass it and go straight to the socket. Losing a client leaves its unread
 * bytes in the ring; a new client or disconnect clears them.
 */
#include "CompanionSocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "HostPort.h"

namespace meshhost {

namespace {

constexpr int LISTEN_BACKLOG = 4;
// Both the most that one receive takes and the free room the ring needs before addTo offers the
// client.
constexpr size_t READ_CHUNK = 512;

}  // namespace

CompanionSocket::~CompanionSocket() {
  dropClient();
  if (_listener >= 0) close(_listener);
}

bool CompanionSocket::listen(const std::string& host_port, std::string& error) {
  std::string host, port;
  if (!simradio::splitHostPort(host_port, host, port)) {
    error = "'" + host_port + "' is not host:port";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No name is looked up, so this cannot wait on DNS; a host such as "localhost" is refused.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    error = "'" + host_port + "' is not a numeric address and port";
    return false;
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  // SO_REUSEADDR lets a restarted process bind while old connections on the port still linger.
  bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 &&
            bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, LISTEN_BACKLOG) == 0;
  freeaddrinfo(found);
  if (!ok) {
    error = "cannot listen on " + host_port;
    if (fd >= 0) close(fd);
    return false;
  }
  _listener = fd;
  return true;
}

std::string CompanionSocket::address() const { return _listener >= 0 ? simradio::boundAddress(_listener) : ""; }

void CompanionSocket::disconnect() {
  dropClient();
  _rx.clear();
}

// Adds up to two entries, which the caller's array must have room for, the listener first;
// CompanionWatch relies on that order. While the ring is nearly full the client is left out, and
// TCP holds the sender back.
void CompanionSocket::addTo(pollfd* fds, int& n) const {
  if (_listener >= 0) fds[n++] = {_listener, POLLIN, 0};
  if (_client >= 0 && _rx.space() >= READ_CHUNK) fds[n++] = {_client, POLLIN, 0};
}

bool CompanionSocket::collect(const pollfd* fds, int n) {
  bool arrived = false;
  for (int i = 0; i < n; i++) {
    if (!fds[i].revents) continue;
    if (fds[i].fd == _listener) {
      int fd = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      // One client at a time: a new one takes over, as on a node process.
      dropClient();
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      _client = fd;
      // Tells CompanionWatch of a new client even when its descriptor has a number seen before.
      _session++;
      _rx.clear();
      arrived |= receive();  // what it sent with its connection is there already
    } else if (fds[i].fd == _client) {
      arrived |= receive();
    }
  }
  return arrived;
}

bool CompanionSocket::give(const uint8_t* bytes, size_t len) {
  if (len > _rx.space()) return false;
  _rx.push(bytes, len);
  return true;
}

bool CompanionSocket::receive() {
  uint8_t buf[READ_CHUNK];
  size_t room = std::min(_rx.space(), sizeof(buf));
  // A recv of zero bytes would return 0 and pass for a closed connection.
  if (_client < 0 || room == 0) return false;
  ssize_t got = recv(_client, buf, room, 0);
  if (got > 0) {
    _rx.push(buf, size_t(got));
    return true;
  }
  if (got == 0 || (errno != EAGAIN && errno != EINTR)) dropClient();
  return false;
}

int CompanionSocket::read() {
  int c = _rx.pop();
  if (c >= 0) _taken++;
  return c;
}

// Reports len even when bytes were dropped, so the caller has nothing to retry.
size_t CompanionSocket::write(const uint8_t* buf, size_t len) {
  size_t sent = 0;
  while (_client >= 0 && sent < len) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE. A full send buffer
    // fails at once and costs the client its connection.
    ssize_t n = send(_client, buf + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      dropClient();  // it takes nothing more: it cannot hold the mesh up
    }
  }
  return len;
}

// Progress is measured between calls: if _taken went from 5 to 8 and bytes remain, the result is
// 0; if the next call still finds 8, it is max_ms, so a node that stops reading does not keep the
// host spinning.
uint32_t CompanionSocket::idleBound(uint32_t max_ms) {
  bool unread = !_rx.empty();
  bool reading = _taken != _taken_at_last_bound;
  _taken_at_last_bound = _taken;
  return unread && reading ? 0 : max_ms;
}

void CompanionSocket::dropClient() {
  if (_client < 0) return;
  close(_client);
  _client = -1;
}

}  // namespace meshhost
