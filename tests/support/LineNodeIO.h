#pragma once
// Line-oriented input and output of the test node programs: commands come one per line on standard
// input, events go out one per line on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Utils.h"
#include "idle.h"

namespace testsupport {

inline std::string hexOf(const uint8_t* data, size_t len) {
  std::string out(len * 2 + 1, '\0');
  mesh::Utils::toHex(&out[0], data, len);
  out.resize(len * 2);
  return out;
}

/// Writes one event line and flushes it at once, so tests see it without delay.
inline void emitLine(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

/// Standard input as a source of command lines that wakes the idle wait when bytes arrive.
class StdinLines {
 public:
  void begin() {
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    tobu_watch_fd(0);
  }

  /// Calls handle(line) for every complete line delivered so far.
  template <typename Handler>
  void forEach(Handler handle) {
    char buf[512];
    ssize_t n;
    while ((n = read(0, buf, sizeof(buf))) > 0) _pending.append(buf, size_t(n));
    size_t eol;
    while ((eol = _pending.find('\n')) != std::string::npos) {
      handle(_pending.substr(0, eol));
      _pending.erase(0, eol + 1);
    }
  }

 private:
  std::string _pending;
};

}  // namespace testsupport
