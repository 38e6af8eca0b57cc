/*
 * Forms the boundary between the radio driver and the board it runs on: a port subclasses it,
 * hands its own numbers for pin modes, levels and interrupt edges to the constructor, and
 * implements the pure virtual calls. The driver only passes on or compares those numbers. The
 * members with a body are hooks that a port may leave alone.
 */
#pragma once
// The hardware the driver needs: pins, delays, a clock and an SPI bus.
#include <cstddef>
#include <cstdint>

class RadioLibHal {
 public:
  RadioLibHal(uint32_t input, uint32_t output, uint32_t low, uint32_t high, uint32_t rising, uint32_t falling)
      : GpioModeInput(input),
        GpioModeOutput(output),
        GpioLevelLow(low),
        GpioLevelHigh(high),
        GpioInterruptRising(rising),
        GpioInterruptFalling(falling) {}
  virtual ~RadioLibHal() = default;

  // Fixed at construction. digitalRead must return these same level numbers, because the driver's
  // wait loops compare its result with GpioLevelHigh.
  const uint32_t GpioModeInput;
  const uint32_t GpioModeOutput;
  const uint32_t GpioLevelLow;
  const uint32_t GpioLevelHigh;
  const uint32_t GpioInterruptRising;
  const uint32_t GpioInterruptFalling;

  virtual void pinMode(uint32_t pin, uint32_t mode) = 0;
  virtual void digitalWrite(uint32_t pin, uint32_t value) = 0;
  virtual uint32_t digitalRead(uint32_t pin) = 0;
  virtual void attachInterrupt(uint32_t interruptNum, void (*interruptCb)(void), uint32_t mode) = 0;
  virtual void detachInterrupt(uint32_t interruptNum) = 0;
  virtual void delay(unsigned long ms) = 0;
  virtual void delayMicroseconds(unsigned long us) = 0;
  virtual unsigned long millis() = 0;
  virtual unsigned long micros() = 0;
  virtual long pulseIn(uint32_t pin, uint32_t state, unsigned long timeout) = 0;
  virtual void spiBegin() = 0;
  virtual void spiBeginTransaction() = 0;
  /// Exchanges len bytes: out is clocked out while the bytes clocked in are stored at in.
  virtual void spiTransfer(uint8_t* out, size_t len, uint8_t* in) = 0;
  virtual void spiEndTransaction() = 0;
  virtual void spiEnd() = 0;

  virtual void init() {}
  virtual void term() {}
  virtual void yield() {}
  // Default for boards whose interrupt number equals the pin number; a port where they differ
  // overrides it.
  virtual uint32_t pinToInterrupt(uint32_t pin) { return pin; }
};
