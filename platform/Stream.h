#pragma once
#include "Print.h"

/// Arduino-style byte stream: a Print that can also be read.
class Stream : public Print {
 public:
  virtual int available() = 0;
  virtual int read() = 0;
  virtual int peek() = 0;

  /// Which peer the bytes read last came from. Streams whose far end can be replaced (a listener
  /// serving one client after another) count up on each new peer, so readers can drop state they
  /// built from the previous one; other streams stay at 0.
  virtual uint32_t session() { return 0; }

  /// Reads up to len bytes that are already available; returns how many were read.
  virtual size_t readBytes(uint8_t* buf, size_t len);
  size_t readBytes(char* buf, size_t len) { return readBytes(reinterpret_cast<uint8_t*>(buf), len); }
};
