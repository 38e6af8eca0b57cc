#pragma once
#include "Stream.h"

/// A serial port: a Stream that is opened at a (nominal) rate and closed.
class HardwareSerial : public Stream {
 public:
  virtual void begin(unsigned long baud) = 0;
  virtual void end() {}
  explicit operator bool() const { return true; }
};
