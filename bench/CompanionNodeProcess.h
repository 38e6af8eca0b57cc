#pragma once
// A real ombrix-companion process for benchmarks: a scratch file tree, a free loopback port for its
// companion link, and a client socket that speaks the companion framing.
#include <Clock.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace companion_bench {

inline std::string scratchDir() {
  char tmpl[] = "/tmp/ombrix-bench-XXXXXX";
  const char* made = mkdtemp(tmpl);
  return made ? made : "";
}

inline void removeDir(const std::string& dir) {
  if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

inline int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

/// Starts the node on an isolated medium, its companion link on a TCP port.
inline pid_t startNode(const std::string& dir, int port) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "r", stdin)) _exit(127);
    setenv("OMBRIX_SERIAL_LISTEN", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    std::string node = std::string(OMBRIX_BIN_DIR) + "/ombrix-companion";
    execl(node.c_str(), node.c_str(), "--fsdir", dir.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

inline void stopNode(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

/// A TCP connection to the node's companion link, retried for timeout_ms while the node starts; -1 if none.
inline int connectToNode(int port, int timeout_ms) {
  uint64_t end = platform::monotonicMillis() + uint64_t(timeout_ms);
  while (platform::monotonicMillis() < end) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return s;
    }
    close(s);
    platform::sleepMicros(1000);
  }
  return -1;
}

/// Sends one frame and reads the next whole frame the node writes into buf; its length, 0 on time-out.
inline size_t roundTrip(int s, const uint8_t* frame, size_t len, uint8_t* buf, size_t buf_size,
                        int timeout_ms) {
  uint8_t out[3 + 176] = {'<', uint8_t(len & 0xFF), uint8_t(len >> 8)};
  for (size_t i = 0; i < len; i++) out[3 + i] = frame[i];
  if (send(s, out, 3 + len, MSG_NOSIGNAL) != ssize_t(3 + len)) return 0;
  size_t have = 0;
  while (true) {
    if (have >= 3 && buf[0] == '>') {
      size_t want = 3 + (size_t(buf[1]) | size_t(buf[2]) << 8);
      if (have >= want) return want - 3;
    }
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0 || have == buf_size) return 0;
    ssize_t n = recv(s, buf + have, buf_size - have, 0);
    if (n <= 0) return 0;
    have += size_t(n);
  }
}

}  // namespace companion_bench
