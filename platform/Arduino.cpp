#include "Arduino.h"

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
  if (!gpioHasHandlers()) {
    platform::sleepMicros(uint64_t(ms) * 1000u);
    return;
  }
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
