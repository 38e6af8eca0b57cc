#pragma once
#include <Arduino.h>

#include "MillisecondClock.h"

/// The dispatcher's clock on the platform's millis (0 at the first reading).
class ArduinoMillis : public mesh::MillisecondClock {
 public:
  uint64_t getMillis() override { return millis(); }
};
