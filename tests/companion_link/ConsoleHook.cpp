// A stand-in for the simulator host's console hook: "ping" answers "pong", "flood" fills the
// whole reply buffer without a terminator, anything else is echoed as "got <length>:<line>".
#include <cstdio>
#include <cstring>

namespace {
constexpr size_t REPLY_MAX = 1024;
}

extern "C" bool simConsoleCommand(const char* line, char* reply) {
  if (strcmp(line, "ping") == 0) {
    snprintf(reply, REPLY_MAX, "pong");
  } else if (strcmp(line, "flood") == 0) {
    memset(reply, 'y', REPLY_MAX);
  } else {
    snprintf(reply, REPLY_MAX, "got %zu:%s", strlen(line), line);
  }
  return true;
}
