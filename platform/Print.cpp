/*
 * Builds text output on the single-byte write that a subclass supplies. Strings, digits and
 * formatted text go through the block write, so a subclass that overrides it receives them in
 * runs. The returned counts are bytes accepted and can fall short when the sink refuses some.
 */
#include "Print.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

size_t Print::write(const uint8_t* buf, size_t len) {
  size_t n = 0;
  while (n < len && write(buf[n]) == 1) n++;
  return n;
}

size_t Print::write(const char* str) {
  return str ? write(reinterpret_cast<const uint8_t*>(str), strlen(str)) : 0;
}

size_t Print::print(const char* str) { return write(str); }

size_t Print::print(char c) { return write(uint8_t(c)); }

size_t Print::print(unsigned long n, int base) {
  // Base 2 needs the most room: one character per bit plus the terminator.
  char buf[8 * sizeof(unsigned long) + 1];
  if (base < 2 || base > 36) base = 10;
  char* p = buf + sizeof(buf) - 1;
  *p = 0;
  // Digits are filled in from the right: 255 in base 16 gives F, then F. Testing at the end lets 0
  // print as "0".
  do {
    int d = int(n % unsigned(base));
    *--p = char(d < 10 ? '0' + d : 'A' + d - 10);
    n /= unsigned(base);
  } while (n);
  return write(p);
}

size_t Print::print(long n, int base) {
  // Adding 1 before negating avoids overflow at the smallest long: -5 becomes 4, then 5. Other
  // bases print the unsigned bit pattern.
  if (n < 0 && base == 10) return print('-') + print((unsigned long)(-(n + 1)) + 1u, 10);
  return print((unsigned long)n, base);
}

size_t Print::print(double n, int digits) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%.*f", digits, n);
  return write(buf);
}

size_t Print::println() { return write("\r\n"); }
size_t Print::println(const char* str) { return print(str) + println(); }
size_t Print::println(long n, int base) { return print(n, base) + println(); }

size_t Print::printf(const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  int len = vsnprintf(small, sizeof(small), fmt, ap);
  va_end(ap);
  if (len < 0) return 0;
  if (size_t(len) < sizeof(small)) return write(reinterpret_cast<const uint8_t*>(small), size_t(len));
  // Long texts are rare (diagnostics); a larger buffer takes them, cutting what does not fit.
  char big[4096];
  // The first vsnprintf used up the argument list, so it is started again.
  va_start(ap, fmt);
  vsnprintf(big, sizeof(big), fmt, ap);
  va_end(ap);
  return write(big);
}
