#pragma once
// Shared pieces of the companion link tests: frame builders, waiting, pipes and TCP clients.
#include <Clock.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace linktest {

inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(char(b));
  return s;
}

/// An application-to-node companion frame: '<', 16-bit little-endian length, payload.
inline std::string toNode(const std::string& payload) {
  return bytes({'<', int(payload.size() & 0xFF), int(payload.size() >> 8)}) + payload;
}

/// A node-to-application companion frame.
inline std::string fromNode(const std::string& payload) {
  return bytes({'>', int(payload.size() & 0xFF), int(payload.size() >> 8)}) + payload;
}

/// A console frame (either direction): marker, identifier, 16-bit big-endian length, payload.
inline std::string console(uint8_t id, const std::string& payload, size_t declared = std::string::npos) {
  size_t len = declared == std::string::npos ? payload.size() : declared;
  return bytes({0xF5, 0x54, 0x52, 0x01, id, int(len >> 8), int(len & 0xFF)}) + payload;
}

/// Keeps an endpoint for the rest of the process: its background thread may outlive the test.
template <typename T>
T* keep(T* endpoint) {
  static auto* kept = new std::vector<void*>();
  kept->push_back(endpoint);
  return endpoint;
}

/// Polls cond until it holds or timeout_ms passes; the last result of cond.
inline bool waitUntil(const std::function<bool()>& cond, int timeout_ms = 10000) {
  uint64_t end = platform::monotonicMillis() + uint64_t(timeout_ms);
  while (!cond()) {
    if (platform::monotonicMillis() >= end) return cond();
    platform::sleepMicros(1000);
  }
  return true;
}

/// Both ends of a pipe, closed on destruction.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  /// Gives the read end to an endpoint whose reader thread outlives the test: it stays open (and
  /// is never reused under that thread) until the thread has seen the end of input.
  int handOverRead() {
    int fd = r;
    r = -1;
    return fd;
  }
  void closeRead() {
    if (r >= 0) close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
};

inline bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

/// Reads from fd until the collected text holds needle (or timeout_ms passes); appends to out.
inline bool readUntil(int fd, std::string& out, const std::string& needle, int timeout_ms = 10000) {
  uint64_t end = platform::monotonicMillis() + uint64_t(timeout_ms);
  while (out.find(needle) == std::string::npos) {
    uint64_t now = platform::monotonicMillis();
    if (now >= end) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(end - now)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return out.find(needle) != std::string::npos;
    out.append(buf, size_t(n));
  }
  return true;
}

/// Whatever fd has to read right now (without waiting).
inline std::string readNow(int fd) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return out;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

/// A TCP client of a listener on 127.0.0.1.
class Client {
 public:
  explicit Client(uint16_t port) {
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(_fd);
      _fd = -1;
    }
  }
  ~Client() { disconnect(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return _fd >= 0; }
  int fd() const { return _fd; }
  bool send(const std::string& data) { return _fd >= 0 && writeAll(_fd, data); }
  bool receiveUntil(const std::string& needle, int timeout_ms = 10000) {
    return readUntil(_fd, _received, needle, timeout_ms);
  }
  /// Everything received so far, including what has arrived without waiting.
  const std::string& received() {
    _received += readNow(_fd);
    return _received;
  }
  void disconnect() {
    if (_fd >= 0) close(_fd);
    _fd = -1;
  }

 private:
  int _fd = -1;
  std::string _received;
};

/// A port that was free a moment ago (for programs that must be told a port up front).
inline uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace linktest

#include <map>

#include "support/TempDir.h"

namespace linktest {

using testsupport::TempDir;

/// Environment that loads the test console hook into a program (sanitized builds included).
inline std::map<std::string, std::string> withConsoleHook(std::map<std::string, std::string> env = {}) {
  env["LD_PRELOAD"] = std::string(OMBRIX_LIB_DIR) + "/libconsole-hook.so";
  // The hook is built without the sanitizer runtime, which otherwise insists on loading first.
  const char* asan = getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] =
      std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  return env;
}

}  // namespace linktest
