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

void ChipHal::pollPins() { pollPinsAt(now()); }

void ChipHal::pollPinsAt(uint64_t at) {
  _chip.advance(at);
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
  if (pin == _pin_busy) {
    if (_chip.pin(simradio::PIN_BUSY)) skipBusyWait();
    return _chip.pin(simradio::PIN_BUSY) ? HIGH : LOW;
  }
  if (pin == _pin_dio1) return _chip.pin(simradio::PIN_DIO1) ? HIGH : LOW;
  return LOW;
}

void ChipHal::skipBusyWait() {
  // A driver reads BUSY until it falls, each round a BUSY reading and a clock reading. On a clock
  // that can jump, this read jumps to the reading of the round that would have seen it low: the
  // same instant as polling, without the rounds.
  uint64_t end = _chip.busyEnd();
  if (end == simradio::NEVER) return;
  uint64_t round = BUSY_POLL_READINGS * platform::VIRTUAL_READ_NS;
  uint64_t seen_low = _last_now + (end - _last_now + round - 1) / round * round;
  if (_node.passUntil(seen_low)) _chip.advance(_last_now = seen_low);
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

void ChipHal::delayMicroseconds(unsigned long us) {
  // The driver's pause between a command and its BUSY check: the chip raised BUSY within the
  // transaction already, so it waits for nothing (as the process's hardware layer skips it too).
  if (us <= 1) return;
  _node.sleepMicros(us);
}

void ChipHal::spiTransfer(uint8_t* out, size_t len, uint8_t* in) {
  // One reading, as the chip library takes for a transaction: the chip runs its due events first.
  _chip.transfer(now(), out, len, in);
}
