#include "helpers/portduino/PosixSerial.h"

#include <Clock.h>
#include <Log.h>
#include <WholeNumber.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <NodeContext.h>

namespace {

constexpr const char* LISTEN_VAR = "OMBRIX_SERIAL_LISTEN";
constexpr uint64_t ACCEPT_RETRY_US = 100 * 1000;
/// Connections that may wait while one client is served, so that quick reconnects are not refused.
constexpr int LISTEN_BACKLOG = 8;

/// Parses "a.b.c.d:port"; false when the address is not dotted IPv4 or the port is not a port number.
bool parseListenAddress(const std::string& value, sockaddr_in& addr) {
  size_t colon = value.rfind(':');
  if (colon == std::string::npos) return false;
  addr = {};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, value.substr(0, colon).c_str(), &addr.sin_addr) != 1) return false;
  long long port;  // 0: any free port
  if (!platform::parseWholeNumber(value.c_str() + colon + 1, 0, 65535, port)) return false;
  addr.sin_port = htons(uint16_t(port));
  return true;
}

void makeRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return;
  tio.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  tio.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &tio);
}

bool isTransientAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

void PosixSerial::begin(unsigned long, uint32_t) {
  if (_started) return;
  _started = true;
  _node.setCompanion(this);
  const char* listen = getenv(LISTEN_VAR);
  if (listen && *listen) {
    _listen = listen;
    openListener();
  } else {
    openStandardStreams();
  }
}

void PosixSerial::openListener() {
  sockaddr_in addr;
  if (!parseListenAddress(_listen, addr)) {
    log_e("serial: %s=%s is not addr:port", LISTEN_VAR, _listen.c_str());
    exit(1);
  }
  _room_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (_room_event < 0 || _listener < 0 ||
      setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(_listener, LISTEN_BACKLOG) != 0) {
    log_e("serial: cannot listen on %s: %s", _listen.c_str(), strerror(errno));
    exit(1);
  }
  socklen_t addr_len = sizeof(addr);
  if (getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &addr_len) == 0)
    _port = ntohs(addr.sin_port);
  // The port actually bound, so that a user who asked for any free port (0) can learn it.
  log_i("serial: listening on %s:%u", _listen.substr(0, _listen.rfind(':')).c_str(), unsigned(_port));
  // The link has no password: whoever reaches the port controls the node, its keys included.
  if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127)
    log_w(
        "serial: %s is reachable from other hosts, and whoever connects controls this node (keys "
        "included); listen on 127.0.0.1 and reach it through an SSH tunnel instead",
        _listen.substr(0, _listen.rfind(':')).c_str());
  std::thread([this] { serveListener(); }).detach();
}

void PosixSerial::openStandardStreams() {
  // Without an input descriptor there is nothing to read: bytes arrive only through received().
  if (_in < 0) return;
  if (isatty(_in)) makeRaw(_in);
  std::thread([this] { readDescriptor(); }).detach();
}

int PosixSerial::available() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  _read_session = _rx_session;
  return int(_rx.size());
}

int PosixSerial::peek() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  _read_session = _rx_session;
  return _rx.front();
}

int PosixSerial::read() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  _read_session = _rx_session;
  size_t space_before = _rx.space();
  int c = _rx.pop();
  noteDrained(space_before);
  if (c >= 0) noteTaken(1);
  return c;
}

size_t PosixSerial::readBytes(uint8_t* buf, size_t len) {
  std::lock_guard<std::mutex> lock(_rx_mu);
  _read_session = _rx_session;
  size_t space_before = _rx.space();
  size_t n = 0;
  while (n < len && !_rx.empty()) buf[n++] = uint8_t(_rx.pop());
  noteDrained(space_before);
  noteTaken(n);
  return n;
}

void PosixSerial::noteDrained(size_t space_before) {
  if (space_before < READ_CHUNK && _rx.space() >= READ_CHUNK) {
    _rx_space.notify_one();
    uint64_t one = 1;
    ssize_t ignored = _room_event >= 0 ? ::write(_room_event, &one, sizeof(one)) : 0;
    (void)ignored;
  }
}

uint32_t PosixSerial::idleBound(uint32_t max_ms) {
  bool unread = available() > 0;
  bool reading = _taken != _taken_at_last_bound;
  _taken_at_last_bound = _taken;
  return unread && reading ? 0 : max_ms;
}

void PosixSerial::received(const uint8_t* buf, size_t len) {
  {
    std::unique_lock<std::mutex> lock(_rx_mu);
    _rx_space.wait(lock, [this] { return _rx.space() >= READ_CHUNK; });
    _rx.push(buf, len);
  }
  _node.idle().wake();  // this endpoint's node, whichever node runs now
}

bool PosixSerial::waitForRoom(int client) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(_rx_mu);
      if (_rx.space() >= READ_CHUNK) return true;
    }
    // Nobody may drain the buffer for a long time; a client that leaves meanwhile must still be let
    // go (even with its last bytes unread), or the listener would never accept the next one.
    pollfd fds[2] = {{client, POLLRDHUP, 0}, {_room_event, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
    if (fds[1].revents) {
      uint64_t count;
      ssize_t ignored = ::read(_room_event, &count, sizeof(count));
      (void)ignored;
    }
  }
}

void PosixSerial::readDescriptor() { receiveFrom(_in, false); }

void PosixSerial::serveListener() {
  for (;;) {
    int fd = acceptClient();
    if (fd < 0) return;
    attachClient(fd);
    receiveFrom(fd, true);
    detachClient(fd);
  }
}

int PosixSerial::acceptClient() {
  bool reported = false;
  for (;;) {
    int fd = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (!isTransientAcceptError(err)) {
      log_e("serial: accept on %s: %s", _listen.c_str(), strerror(err));
      return -1;
    }
    // Out of descriptors or memory for now: keep the listener alive and try again shortly.
    if (!reported) log_w("serial: accept on %s: %s, retrying", _listen.c_str(), strerror(err));
    reported = true;
    platform::sleepMicros(ACCEPT_RETRY_US);
  }
}

void PosixSerial::attachClient(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  timeval timeout{CLIENT_SEND_TIMEOUT_MS / 1000, (CLIENT_SEND_TIMEOUT_MS % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  {
    // A new client starts clean: what the previous one sent is no longer wanted.
    std::lock_guard<std::mutex> lock(_rx_mu);
    _rx.clear();
    _rx_session++;
  }
  std::lock_guard<std::mutex> lock(_tx_mu);
  _client = fd;
}

void PosixSerial::detachClient(int fd) {
  std::lock_guard<std::mutex> lock(_tx_mu);
  _client = -1;
  close(fd);
}

void PosixSerial::receiveFrom(int fd, bool is_socket) {
  uint8_t buf[READ_CHUNK];
  for (;;) {
    if (is_socket && !waitForRoom(fd)) return;
    ssize_t n = is_socket ? recv(fd, buf, sizeof(buf), 0) : ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      received(buf, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

size_t PosixSerial::write(const uint8_t* buf, size_t len) {
  std::lock_guard<std::mutex> lock(_tx_mu);
  if (_listen.empty()) {
    writeDescriptor(_out, buf, len);
  } else if (_client >= 0) {
    sendToClient(_client, buf, len);
  }
  return len;
}

void PosixSerial::writeDescriptor(int fd, const uint8_t* buf, size_t len) {
  if (fd < 0) return;
  while (len > 0) {
    ssize_t n = ::write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf += n;
    len -= size_t(n);
  }
}

void PosixSerial::sendToClient(int fd, const uint8_t* buf, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The client stopped reading: drop it rather than stall the node. The listener thread sees
      // the end of its stream and closes the socket.
      log_w("serial: client on %s stopped reading, dropping it", _listen.c_str());
      shutdown(fd, SHUT_RDWR);
      return;
    }
    if (n <= 0) return;
    buf += n;
    len -= size_t(n);
  }
}
