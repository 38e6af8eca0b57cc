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
  /// The same at instant at, read by whoever runs the node (so that the look costs the node no time,
  /// as the chip library's own thread runs the chip for a node process).
  void pollPinsAt(uint64_t at);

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
  /// Looks at DIO1 as the chip stood at the last reading, without reading the clock again (as the
  /// platform's pin polling looks at the level the chip library last reported).
  void yield() override { pollPinsAt(_last_now); }

 private:
  /// The clock readings of one round of a driver's BUSY wait (BUSY, then its time-out clock).
  static constexpr uint64_t BUSY_POLL_READINGS = 2;

  /// BUSY is high: lets the node's time pass to where the driver's polling would see it fall.
  void skipBusyWait();
  uint64_t now() { return _last_now = _node.nowNanos(); }

  simradio::Sx1262Chip& _chip;
  platform::NodeContext& _node;
  uint32_t _pin_reset, _pin_busy, _pin_dio1;
  uint64_t _last_now = 0;
  bool _reset_low = false;
  bool _dio1_seen_high = false;
  void (*_dio1_handler)(void) = nullptr;
};
