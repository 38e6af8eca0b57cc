/*
 * Serves a line-based control channel over TCP from inside a caller's poll loop, and parses the
 * counts, durations and run requests written as text. The caller polls the descriptors that addTo
 * lists and hands them to collect, which turns complete lines into commands tagged with a
 * connection id; answer replies by that id. The sockets are non-blocking, so a slow client cannot
 * stall the loop. The connection list has no lock, so these calls must not overlap.
 */
#include "EtherControl.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "HostPort.h"

namespace simradio {

// Digits only, so signs and spaces are refused; at most nine of them, so that strtoul cannot
// overflow. On false, count is left as it was.
bool parseCount(const std::string& text, size_t& count) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  count = size_t(strtoul(text.c_str(), nullptr, 10));
  return true;
}

// With now at 2 s, "go 5s" gives until = 7000000000 and "go until 5s" gives 5000000000. Without
// "until" the first three characters are cut unchecked, so the caller must have matched "go "
// already. An instant is not compared with now.
bool parseGo(const std::string& line, uint64_t now, bool running, uint64_t& until, std::string& refusal) {
  bool to_instant = line.rfind("go until ", 0) == 0;
  std::string amount = line.substr(to_instant ? 9 : 3);
  uint64_t ns;
  if (!parseDuration(amount, ns)) {
    refusal = "error not a duration: " + amount;
  } else if (running) {
    refusal = "error time is already moving for another run";
  } else if (!to_instant && ns > UINT64_MAX - now) {
    refusal = "error too far: " + amount;
  } else {
    until = to_instant ? ns : now + ns;
    return true;
  }
  return false;
}

// "1.5s" gives 1000000000 for the whole part plus 5 * 1000000000 / 10 for the fraction, so
// 1500000000. ns is written only on success.
bool parseDuration(const std::string& text, uint64_t& ns) {
  static const struct {
    const char* suffix;
    uint64_t ns;
  } UNITS[] = {{"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}, {"m", 60000000000}, {"h", 3600000000000}};
  size_t whole_end = 0;
  while (whole_end < text.size() && isdigit(uint8_t(text[whole_end]))) whole_end++;
  size_t fraction_end = whole_end;
  if (fraction_end < text.size() && text[fraction_end] == '.') {
    fraction_end++;
    while (fraction_end < text.size() && isdigit(uint8_t(text[fraction_end]))) fraction_end++;
  }
  // At least one digit is needed: ".5" and "5." pass, "." does not.
  if (fraction_end == 0 || (whole_end == 0 && fraction_end <= 1)) return false;
  std::string unit = text.substr(fraction_end);
  // A bare number counts as milliseconds.
  uint64_t scale = unit.empty() ? 1000000 : 0;
  for (const auto& u : UNITS) {
    if (unit == u.suffix) scale = u.ns;
  }
  if (scale == 0) return false;
  // Whole numbers stay exact however large; a fraction counts to the nanosecond.
  uint64_t whole = 0;
  for (size_t i = 0; i < whole_end; i++) {
    if (__builtin_mul_overflow(whole, 10u, &whole) || __builtin_add_overflow(whole, uint64_t(text[i] - '0'), &whole))
      return false;
  }
  uint64_t total;
  if (__builtin_mul_overflow(whole, scale, &total)) return false;
  uint64_t fraction = 0, denominator = 1;
  // Stops after 18 digits, which keeps fraction and denominator within 64 bits; further digits are
  // ignored. The product with scale still needs 128 bits.
  for (size_t i = whole_end + 1; i < fraction_end && denominator < 1000000000000000000ull; i++) {
    fraction = fraction * 10 + uint64_t(text[i] - '0');
    denominator *= 10;
  }
  uint64_t part = uint64_t((unsigned __int128)fraction * scale / denominator);
  if (__builtin_add_overflow(total, part, &total)) return false;
  ns = total;
  return true;
}

EtherControl::~EtherControl() {
  for (const Connection& c : _connections) close(c.fd);
  if (_listener >= 0) close(_listener);
}

bool EtherControl::listen(const std::string& host_port, std::string& error) {
  std::string host, port;
  if (!splitHostPort(host_port, host, port)) {
    error = "'" + host_port + "' is not HOST:PORT";
    return false;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    error = "cannot resolve the control address '" + host_port + "'";
    return false;
  }
  _listener = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  bool ok = _listener >= 0 && setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 &&
            bind(_listener, res->ai_addr, res->ai_addrlen) == 0 && ::listen(_listener, 8) == 0;
  freeaddrinfo(res);
  if (!ok) {
    error = "cannot listen for control on " + host_port + ": " + strerror(errno);
    return false;
  }
  return true;
}

std::string EtherControl::address() const { return boundAddress(_listener); }

void EtherControl::addTo(std::vector<pollfd>& fds) const {
  if (_listener >= 0) fds.push_back({_listener, POLLIN, 0});
  for (const Connection& c : _connections) fds.push_back({c.fd, POLLIN, 0});
}

void EtherControl::collect(const std::vector<pollfd>& fds, std::vector<Command>& commands) {
  bool incoming = false;
  std::vector<int> ended;
  for (const pollfd& p : fds) {
    if (!p.revents) continue;
    if (p.fd == _listener) {
      incoming = true;
      continue;
    }
    for (Connection& c : _connections) {
      if (c.fd == p.fd && !read(c, commands)) ended.push_back(c.fd);
    }
  }
  // Dropped only now, since erasing inside the loops would upset the iteration. Accepting comes
  // last, so that freed places can be used and a reused descriptor number is not mistaken for a
  // polled one.
  for (int fd : ended) drop(fd);
  if (incoming) accept();
}

void EtherControl::accept() {
  for (;;) {
    int fd = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Accepted and closed rather than left waiting, which would keep the listener readable and
    // poll returning at once.
    if (_connections.size() >= MAX_CONNECTIONS) {
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Ids count up while the system reuses descriptor numbers, so a late answer cannot reach a
    // newer client.
    _connections.push_back({_nextId++, fd, {}});
  }
}

// Returns false when the connection is to be dropped; lines completed before that stay in
// commands.
bool EtherControl::read(Connection& c, std::vector<Command>& commands) {
  char buf[512];
  for (;;) {
    ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.pending.append(buf, size_t(n));
    size_t start = 0;
    for (size_t nl; (nl = c.pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = c.pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      commands.push_back({c.id, line});
    }
    c.pending.erase(0, start);
    // Only an unfinished line is left here, so the limit bounds what a client can make us store.
    if (c.pending.size() > MAX_LINE) return false;
  }
}

void EtherControl::answer(uint64_t client, const std::string& line) {
  auto it = std::find_if(_connections.begin(), _connections.end(),
                         [client](const Connection& c) { return c.id == client; });
  if (it == _connections.end()) return;  // gone meanwhile
  int fd = it->fd;
  std::string out = line + "\n";
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end the
    // process.
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Answers are short; a client that lets them pile up is not reading them.
      drop(fd);
      return;
    }
    sent += size_t(n);
  }
}

void EtherControl::drop(int fd) {
  auto it = std::find_if(_connections.begin(), _connections.end(), [fd](const Connection& c) { return c.fd == fd; });
  if (it == _connections.end()) return;
  close(fd);
  _connections.erase(it);
}

}  // namespace simradio
