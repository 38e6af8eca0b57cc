/*
 * Formats a message into a fixed buffer, cutting it after 511 characters, and prints it behind its
 * level tag.
 */
#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

bool platformDebugEnabled() {
  static const bool enabled = [] {
    const char* v = getenv("OMBRIX_DEBUG");
    // Unset, empty or starting with '0' means off; the result is kept for the process's lifetime.
    return v && *v && *v != '0';
  }();
  return enabled;
}

void platformLog(LogLevel level, const char* fmt, ...) {
  if (level == LogLevel::Debug && !platformDebugEnabled()) return;
  static const char* const tags[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  printf("%s | %s\n", tags[int(level)], line);
}
