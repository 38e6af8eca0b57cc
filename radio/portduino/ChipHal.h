#pragma once
// The driver's hardware layer bound to one simulated chip object: SPI transactions, RESET, BUSY and
// DIO1 go to that chip at its node's time, with no C API, no shared pins and no other thread. A host
// that runs several nodes in one process gives each its own chip and its own hardware layer.
#include <NodeContext.h>
#include <RadioLibHal.h>

#include "Sx1262Chip.h"

class ChipHal : public RadioLibHal {
 public:
  ChipHal(simradio::Sx1262Chip& chip, platform::NodeContext& node, uint32_t pin_reset, uint32_t pin_busy,
          uint32_t pin_dio1);

  /// Runs the chip up to now and calls the DIO1 handler when the line rose since the last look (the
  /// host's counterpart of the platform's pin polling between loop passes).
  void pollPins();

  void pinMode(uint32_t, uint32_t) override {}
  void digitalWrite(uint32_t pin, uint32_t value) override;
  uint32_t digitalRead(uint32_t pin) override;
  void attachInterrupt(uint32_t interruptNum, void (*interruptCb)(void), uint32_t mode) override;
  void detachInterrupt(uint32_t interruptNum) override;
  void delay(unsigned long ms) override;
  void delayMicroseconds(unsigned long us) override;
  unsigned long millis() override { return (unsigned long)_node.millis(); }
  unsigned long micros() override { return (unsigned long)_node.micros(); }
  long pulseIn(uint32_t, uint32_t, unsigned long) override { return 0; }
  void spiBegin() override {}
  void spiBeginTransaction() override {}
  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override;
  void spiEndTransaction() override {}
  void spiEnd() override {}
  void yield() override { pollPins(); }

 private:
  uint64_t now() { return _node.nowNanos(); }

  simradio::Sx1262Chip& _chip;
  platform::NodeContext& _node;
  uint32_t _pin_reset, _pin_busy, _pin_dio1;
  bool _reset_low = false;
  bool _dio1_seen_high = false;
  void (*_dio1_handler)(void) = nullptr;
};
