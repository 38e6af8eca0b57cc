#pragma once
#include "Stream.h"

/// Line settings value for 8 data bits, no parity, one stop bit (the only one a host port uses).
constexpr uint32_t SERIAL_8N1 = 0x800001c;

/// A serial port: a Stream that is opened at a (nominal) rate and closed.
class HardwareSerial : public Stream {
 public:
  virtual void begin(unsigned long baud) = 0;
  virtual void end() {}
  explicit operator bool() const { return true; }
};
