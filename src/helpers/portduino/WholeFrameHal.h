#pragma once
// A hardware layer that hands every SPI transaction to the bus as one whole frame, as the
// simulated chip needs (it sees no chip-select edges of its own).
#include <ArduinoHal.h>

class WholeFrameHal : public ArduinoHal {
 public:
  WholeFrameHal(SPIClass& spi, SPISettings settings) : ArduinoHal(spi, settings) {}

  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override;
  /// Delays of 0 or 1 us are skipped: the bus transfer itself takes longer.
  void delayMicroseconds(unsigned long us) override;
  /// The driver yields while it waits for the chip: the platform polls its pins as a yield does,
  /// then the wait lasts until BUSY falls instead of spinning through the pins.
  void yield() override;
};
