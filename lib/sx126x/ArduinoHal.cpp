/*
 * Carries the radio driver's pin, interrupt, timing and SPI requests over to the platform's
 * Arduino functions. The bus is held by pointer, so it must outlive this object, and its settings
 * are applied at each spiBeginTransaction. The leading :: picks the global function; without it a
 * method would call itself.
 */
#include "ArduinoHal.h"

#include <Arduino.h>

ArduinoHal::ArduinoHal() : ArduinoHal(SPI) {}

ArduinoHal::ArduinoHal(SPIClass& spi, SPISettings spiSettings)
    : RadioLibHal(INPUT, OUTPUT, LOW, HIGH, RISING, FALLING), spi(&spi), spiSettings(spiSettings) {}

void ArduinoHal::init() { spiBegin(); }
void ArduinoHal::term() { spiEnd(); }

void ArduinoHal::pinMode(uint32_t pin, uint32_t mode) {
  // An unconnected pin is skipped before the cast, so RADIOLIB_NC never reaches the platform as a
  // pin number.
  if (pin == RADIOLIB_NC) return;
  ::pinMode(pin_size_t(pin), PinMode(mode));
}

void ArduinoHal::digitalWrite(uint32_t pin, uint32_t value) {
  if (pin == RADIOLIB_NC) return;
  ::digitalWrite(pin_size_t(pin), PinStatus(value));
}

uint32_t ArduinoHal::digitalRead(uint32_t pin) {
  if (pin == RADIOLIB_NC) return 0;
  return ::digitalRead(pin_size_t(pin));
}

void ArduinoHal::attachInterrupt(uint32_t interruptNum, void (*interruptCb)(void), uint32_t mode) {
  if (interruptNum == RADIOLIB_NC) return;
  ::attachInterrupt(interruptNum, interruptCb, PinEdge(mode));
}

void ArduinoHal::detachInterrupt(uint32_t interruptNum) {
  if (interruptNum == RADIOLIB_NC) return;
  ::detachInterrupt(interruptNum);
}

void ArduinoHal::delay(unsigned long ms) { ::delay(ms); }
void ArduinoHal::delayMicroseconds(unsigned long us) { ::delayMicroseconds((unsigned int)us); }
unsigned long ArduinoHal::millis() { return ::millis(); }
unsigned long ArduinoHal::micros() { return ::micros(); }

long ArduinoHal::pulseIn(uint32_t pin, uint32_t state, unsigned long timeout) {
  // Pulse timing is only needed by modules this driver does not support.
  (void)pin;
  (void)state;
  (void)timeout;
  return 0;
}

void ArduinoHal::spiBegin() { spi->begin(); }
void ArduinoHal::spiBeginTransaction() { spi->beginTransaction(spiSettings); }

// SPI is full duplex: each byte sent clocks one in, so both buffers need len bytes. out[i] is read
// before in[i] is written, which lets them be the same buffer.
void ArduinoHal::spiTransfer(uint8_t* out, size_t len, uint8_t* in) {
  for (size_t i = 0; i < len; i++) in[i] = spi->transfer(out[i]);
}

void ArduinoHal::spiEndTransaction() { spi->endTransaction(); }
void ArduinoHal::spiEnd() { spi->end(); }
void ArduinoHal::yield() { ::yield(); }
uint32_t ArduinoHal::pinToInterrupt(uint32_t pin) { return digitalPinToInterrupt(pin); }
