#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "NodeContext.h"

bool platformDebugEnabled() {
  static const bool enabled = [] {
    const char* v = getenv("OMBRIX_DEBUG");
    // Unset, empty or starting with '0' means off; the result is kept for the process's lifetime.
    return v && *v && *v != '0';
  }();
  return enabled;
}

FILE* nodeOutput() { return platform::current().output(); }

void platformLog(LogLevel level, const char* fmt, ...) {
  if (level == LogLevel::Debug && !platformDebugEnabled()) return;
  static const char* const tags[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  FILE* out = nodeOutput();
  fprintf(out, "%s | %s\n", tags[int(level)], line);
  // Each line reaches the file or pipe behind the output now, not when a buffer fills or the
  // process ends: a line logged before a crash or a kill is there to read.
  fflush(out);
}
