#pragma once
// The Arduino API of the Linux platform: timing, pins, streams and the SPI bus, each acting on the
// current node (NodeContext.h).
#include <cstdint>
#include <cstring>

#include "GPIOPin.h"
#include "HardwareSerial.h"
#include "Print.h"
#include "Stream.h"

/// Milliseconds since the first time this node asked (the first reading is 0).
unsigned long millis();
/// Microseconds since the same origin as millis.
unsigned long micros();
/// Waits ms milliseconds, polling the pins meanwhile so interrupt handlers still run.
void delay(unsigned long ms);
void delayMicroseconds(unsigned int us);
/// Lets the platform poll the pins.
void yield();

template <typename T>
constexpr const T& constrain(const T& x, const T& lo, const T& hi) {
  return x < lo ? lo : (hi < x ? hi : x);
}
