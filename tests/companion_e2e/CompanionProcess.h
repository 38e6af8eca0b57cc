#pragma once
// Real companion nodes for end-to-end tests: ombrix-companion processes with their own file trees,
// joined to a real ether, each driven over TCP by a client that speaks the companion framing.
#include <Clock.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/EtherProcess.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace companion_e2e {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(std::initializer_list<int> list) {
  Bytes b;
  for (int v : list) b.push_back(uint8_t(v));
  return b;
}

inline void appendLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

inline uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

/// A loopback TCP port that nothing listens on right now.
inline int freeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

/// The application's side of one node's TCP companion link: frames out, replies and pushes in.
class CompanionClient {
 public:
  ~CompanionClient() { disconnect(); }

  /// Connects, retrying while the node starts; false after timeout_ms.
  bool connectTo(int port, int timeout_ms = 30000) {
    uint64_t end = platform::monotonicMillis() + uint64_t(timeout_ms);
    while (platform::monotonicMillis() < end) {
      _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        int one = 1;
        setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return true;
      }
      close(_fd);
      _fd = -1;
      platform::sleepMicros(50000);
    }
    return false;
  }
  void disconnect() {
    if (_fd >= 0) close(_fd);
    _fd = -1;
    _rx.clear();
  }
  bool connected() const { return _fd >= 0; }

  bool send(const Bytes& payload) {
    Bytes f = {'<', uint8_t(payload.size() & 0xFF), uint8_t(payload.size() >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    return ::send(_fd, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size());
  }

  /// The next reply (code below 0x80) within timeout_ms; pushes met on the way are kept. Empty on time-out.
  Bytes reply(int timeout_ms = 20000) {
    return next([](const Bytes& f) { return f[0] < 0x80; }, timeout_ms, false);
  }
  /// Sends a command and waits for its reply.
  Bytes command(const Bytes& payload, int timeout_ms = 20000) {
    if (!send(payload)) return {};
    return reply(timeout_ms);
  }
  /// The first push with this code (already received or arriving within timeout_ms), taken out.
  Bytes push(uint8_t code, int timeout_ms = 30000) {
    return next([code](const Bytes& f) { return f[0] == code; }, timeout_ms, true);
  }
  /// Every push received so far.
  const std::deque<Bytes>& pushes() const { return _pushes; }

 private:
  Bytes next(const std::function<bool(const Bytes&)>& wanted, int timeout_ms, bool from_pushes) {
    if (from_pushes) {
      for (auto it = _pushes.begin(); it != _pushes.end(); ++it) {
        if (!wanted(*it)) continue;
        Bytes f = *it;
        _pushes.erase(it);
        return f;
      }
    }
    uint64_t end = platform::monotonicMillis() + uint64_t(timeout_ms);
    for (;;) {
      Bytes f;
      while (takeFrame(f)) {
        if (wanted(f)) return f;
        if (f[0] >= 0x80) _pushes.push_back(f);
      }
      uint64_t now = platform::monotonicMillis();
      if (now >= end || !readSome(int(end - now))) return {};
    }
  }
  bool takeFrame(Bytes& f) {
    while (!_rx.empty() && _rx[0] != '>') _rx.erase(_rx.begin());  // not a frame start: skipped
    if (_rx.size() < 3) return false;
    size_t len = size_t(_rx[1]) | size_t(_rx[2]) << 8;
    if (_rx.size() < 3 + len) return false;
    f.assign(_rx.begin() + 3, _rx.begin() + 3 + long(len));
    _rx.erase(_rx.begin(), _rx.begin() + 3 + long(len));
    return !f.empty() || takeFrame(f);
  }
  bool readSome(int timeout_ms) {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return true;
    uint8_t buf[4096];
    ssize_t n = ::recv(_fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    _rx.insert(_rx.end(), buf, buf + n);
    return true;
  }

  int _fd = -1;
  Bytes _rx;
  std::deque<Bytes> _pushes;
};

/// One ombrix-companion process with its file tree, listening for its application on a TCP port.
class CompanionNode {
 public:
  CompanionNode(int id, const std::string& ether, std::string root, const std::vector<std::string>& args = {})
      : _id(id), _ether(ether), _root(std::move(root)), _args(args) {}

  /// Starts the process and connects the client; false when either fails.
  bool start() {
    // Another program can take the free port before the node binds it; the node then ends at once
    // and is started again on another port.
    for (int attempt = 0; attempt < 5; attempt++) {
      _port = freeLoopbackPort();
      std::vector<std::string> argv = launcher;
      argv.insert(argv.end(), {OMBRIX_BIN_DIR "/ombrix-companion", "--fsdir", _root});
      argv.insert(argv.end(), _args.begin(), _args.end());
      std::map<std::string, std::string> env = {
          {"TAMRIN_NODE_ID", std::to_string(_id)},
          {"TAMRIN_ETHER", _ether},
          {"TAMRIN_BIND_ADDR", "127.0.0.1"},
          {"OMBRIX_SERIAL_LISTEN", "127.0.0.1:" + std::to_string(_port)}};
      _proc = std::make_unique<testsupport::Subprocess>(argv, env);
      if (_proc->waitFor("serial: listening", 30000)) return client.connectTo(_port);
      if (_proc->output().find("serial: cannot listen") == std::string::npos) return false;
    }
    return false;
  }
  /// Kills the process (as a power cut would) and forgets the connection.
  void stop() {
    client.disconnect();
    if (_proc) _proc->stop();
  }
  /// Waits for the process to end by itself (after a restart or wipe command); its exit status.
  int waitExit(int timeout_ms = 30000) {
    client.disconnect();
    return _proc ? _proc->waitExit(timeout_ms) : -1;
  }

  int id() const { return _id; }
  const std::string& root() const { return _root; }
  testsupport::Subprocess& process() { return *_proc; }
  CompanionClient client;
  /// What runs the node, when not the node itself: a shell that sets a limit and then execs "$@".
  std::vector<std::string> launcher;

 private:
  int _id;
  std::string _ether, _root;
  std::vector<std::string> _args;
  int _port = 0;
  std::unique_ptr<testsupport::Subprocess> _proc;
};

/// An ether and companion nodes joined to it, each with a fresh file tree; everything stops with it.
class CompanionNet {
 public:
  explicit CompanionNet(const std::vector<std::string>& ether_options = {}) : ether(ether_options) {}
  ~CompanionNet() {
    for (auto& n : nodes) n->stop();
  }

  /// Starts node `id` (a station id of the topology); null when it did not come up.
  CompanionNode* add(int id, const std::vector<std::string>& args = {}) {
    roots.push_back(std::make_unique<testsupport::TempDir>());
    nodes.push_back(std::make_unique<CompanionNode>(id, ether.addr(), roots.back()->path() + "/fs", args));
    return nodes.back()->start() ? nodes.back().get() : nullptr;
  }

  testsupport::EtherProcess ether;
  std::vector<std::unique_ptr<testsupport::TempDir>> roots;
  std::vector<std::unique_ptr<CompanionNode>> nodes;
};

}  // namespace companion_e2e
