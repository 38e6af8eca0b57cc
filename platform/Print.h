/*
 * Defines the sink interface through which text and numbers become bytes, with one pure virtual
 * write at the bottom.
 */
#pragma once
#include <cstddef>
#include <cstdint>

/// Arduino-style output sink: subclasses provide the byte writes, the rest is formatting.
class Print {
 public:
  virtual ~Print() = default;
  virtual size_t write(uint8_t c) = 0;
  // Stops at the first refused byte. A subclass that overrides one write hides the other overloads
  // unless it adds a using-declaration.
  virtual size_t write(const uint8_t* buf, size_t len);
  size_t write(const char* str);
  virtual void flush() {}

  size_t print(const char* str);
  size_t print(char c);
  size_t print(long n, int base = 10);
  size_t print(unsigned long n, int base = 10);
  // Without the int overloads, a plain int would be ambiguous between char, long and double.
  size_t print(int n, int base = 10) { return print(long(n), base); }
  size_t print(unsigned int n, int base = 10) { return print((unsigned long)n, base); }
  size_t print(double n, int digits = 2);
  size_t println();
  size_t println(const char* str);
  size_t println(long n, int base = 10);
  size_t println(int n, int base = 10) { return println(long(n), base); }
  size_t printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};
