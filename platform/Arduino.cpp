#include "Arduino.h"

#include <atomic>

#include "Clock.h"

namespace {

uint64_t originMicros() {
  static const uint64_t origin = platform::monotonicMicros();
  return origin;
}

}  // namespace

unsigned long micros() { return (unsigned long)(platform::monotonicMicros() - originMicros()); }

unsigned long millis() { return micros() / 1000u; }

void delay(unsigned long ms) {
  // Poll the pins about every millisecond so that edges are seen while waiting.
  uint64_t end = uint64_t(millis()) + ms;
  gpioIdle();
  while (uint64_t(millis()) < end) {
    platform::sleepMicros(1000);
    gpioIdle();
  }
}

void delayMicroseconds(unsigned int us) { platform::sleepMicros(us); }

void yield() { gpioIdle(); }
