#pragma once
// Reads whole numbers from configuration text (options, environment, file keys) strictly: decimal
// digits only, with a minus sign where negatives are allowed, and within the range the caller
// gives. atoi and strtol would turn "abc" into 0 and "99999" into whatever fits, silently.
#include <cerrno>
#include <cstdlib>

namespace platform {

/// True when text is exactly a decimal number in [min, max]; out is set only then.
inline bool parseWholeNumber(const char* text, long long min, long long max, long long& out) {
  if (!text) return false;
  const char* digits = text[0] == '-' ? text + 1 : text;
  if (*digits < '0' || *digits > '9') return false;  // no sign, space or prefix of any other kind
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text, &end, 10);
  if (errno == ERANGE || *end != '\0' || value < min || value > max) return false;
  out = value;
  return true;
}

}  // namespace platform
