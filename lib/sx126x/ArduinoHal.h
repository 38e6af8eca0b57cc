#pragma once
// The driver's hardware layer on the Arduino API of the platform.
#include <SPI.h>

#include "RadioLibHal.h"
#include "TypeDef.h"

class ArduinoHal : public RadioLibHal {
 public:
  /// Uses the platform's default bus and settings.
  ArduinoHal();
  ArduinoHal(SPIClass& spi, SPISettings spiSettings = SPISettings(2000000, MSBFIRST, SPI_MODE0));

  void init() override;
  void term() override;

  void pinMode(uint32_t pin, uint32_t mode) override;
  void digitalWrite(uint32_t pin, uint32_t value) override;
  uint32_t digitalRead(uint32_t pin) override;
  void attachInterrupt(uint32_t interruptNum, void (*interruptCb)(void), uint32_t mode) override;
  void detachInterrupt(uint32_t interruptNum) override;
  void delay(unsigned long ms) override;
  void delayMicroseconds(unsigned long us) override;
  unsigned long millis() override;
  unsigned long micros() override;
  long pulseIn(uint32_t pin, uint32_t state, unsigned long timeout) override;
  void spiBegin() override;
  void spiBeginTransaction() override;
  /// Byte by byte, as an Arduino bus is usually driven.
  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override;
  void spiEndTransaction() override;
  void spiEnd() override;
  void yield() override;
  uint32_t pinToInterrupt(uint32_t pin) override;

 protected:
  SPIClass* spi;
  SPISettings spiSettings;
};
