#pragma once
#include "Print.h"

/// Arduino-style byte stream: a Print that can also be read.
class Stream : public Print {
 public:
  virtual int available() = 0;
  virtual int read() = 0;
  virtual int peek() = 0;

  /// Reads up to len bytes that are already available; returns how many were read.
  virtual size_t readBytes(uint8_t* buf, size_t len);
  size_t readBytes(char* buf, size_t len) { return readBytes(reinterpret_cast<uint8_t*>(buf), len); }
};
