#include "ChipHal.h"

#include <GPIOPin.h>

ChipHal::ChipHal(simradio::Sx1262Chip& chip, platform::NodeContext& node, uint32_t pin_reset, uint32_t pin_busy,
                 uint32_t pin_dio1)
    : RadioLibHal(INPUT, OUTPUT, LOW, HIGH, RISING, FALLING),
      _chip(chip),
      _node(node),
      _pin_reset(pin_reset),
      _pin_busy(pin_busy),
      _pin_dio1(pin_dio1) {}

void ChipHal::pollPins() {
  _chip.advance(now());
  bool high = _chip.pin(simradio::PIN_DIO1) != 0;
  bool rose = high && !_dio1_seen_high;
  _dio1_seen_high = high;
  if (rose && _dio1_handler) _dio1_handler();
}

void ChipHal::digitalWrite(uint32_t pin, uint32_t value) {
  if (pin != _pin_reset) return;  // chip select has no effect: each transaction is one whole frame
  // Releasing a reset pulse resets the chip.
  if (value == LOW) {
    _reset_low = true;
  } else if (_reset_low) {
    _reset_low = false;
    _chip.reset(now());
  }
}

uint32_t ChipHal::digitalRead(uint32_t pin) {
  _chip.advance(now());
  if (pin == _pin_busy) return _chip.pin(simradio::PIN_BUSY) ? HIGH : LOW;
  if (pin == _pin_dio1) return _chip.pin(simradio::PIN_DIO1) ? HIGH : LOW;
  return LOW;
}

void ChipHal::attachInterrupt(uint32_t interruptNum, void (*interruptCb)(void), uint32_t) {
  if (interruptNum != _pin_dio1) return;
  _dio1_handler = interruptCb;
  _dio1_seen_high = _chip.pin(simradio::PIN_DIO1) != 0;  // the first edge is judged from now
}

void ChipHal::detachInterrupt(uint32_t interruptNum) {
  if (interruptNum == _pin_dio1) _dio1_handler = nullptr;
}

void ChipHal::delay(unsigned long ms) {
  _node.sleepMicros(uint64_t(ms) * 1000u);
  pollPins();
}

void ChipHal::delayMicroseconds(unsigned long us) { _node.sleepMicros(us); }

void ChipHal::spiTransfer(uint8_t* out, size_t len, uint8_t* in) {
  _chip.advance(now());
  _chip.transfer(now(), out, len, in);
}
