/*
 * Keeps a node's simulated pins and fires interrupt handlers by polling. The Arduino functions at
 * the end find the current node's GpioBank, which makes plain pins on demand and lets a bound
 * device pin take over a number. A poll visits the pins marked in _handled, reads each one and
 * compares the level with the one last recorded.
 */
#include "GPIOPin.h"

#include "NodeContext.h"

GPIOPin::GPIOPin(pin_size_t num, const char* name) : _num(num), _name(name) {}

PinStatus GPIOPin::readPin() {
  _status = readPinHardware();
  return _status;
}

void GPIOPin::writePin(PinStatus level) { _status = level; }

void GPIOPin::attachInterrupt(voidFuncPtr handler, PinEdge edge) {
  _handler = handler;
  _edge = edge;
}

void GPIOPin::detachInterrupt() { _handler = nullptr; }

bool GPIOPin::edgeFires(PinStatus before, PinStatus now) const {
  switch (_edge) {
    case RISING: return before == LOW && now == HIGH;
    case FALLING: return before == HIGH && now == LOW;
    case CHANGE: return before != now;
    // The two level modes ignore before: they fire on every poll for as long as the level holds.
    case EDGE_LOW: return now == LOW;
    case EDGE_HIGH: return now == HIGH;
  }
  return false;
}

void GPIOPin::refreshIfNeeded() {
  if (!_handler) return;
  PinStatus before = _status;
  PinStatus now = readPin();
  if (edgeFires(before, now)) _handler();
}

void GpioBank::init(int count) {
  if (count > NUM_GPIOS) count = NUM_GPIOS;
  for (int i = _count; i < count; i++) {
    _plain[i] = std::make_unique<GPIOPin>(pin_size_t(i), "plain");
    _pins[i] = _plain[i].get();
  }
  if (count > _count) _count = count;
}

void GpioBank::bind(GPIOPin* pin) {
  if (!pin || pin->getPinNum() >= NUM_GPIOS) return;
  if (pin->getPinNum() >= _count) init(pin->getPinNum() + 1);
  _pins[pin->getPinNum()] = pin;
  _bound = true;
}

void GpioBank::attach(pin_size_t num, voidFuncPtr handler, PinEdge edge) {
  GPIOPin* p = pin(num);
  if (!p) return;
  p->attachInterrupt(handler, edge);
  // Without this read, a line already HIGH could still be recorded as LOW and fire RISING at the
  // first poll.
  p->readPin();
  _handled |= uint64_t(1) << num;
}

void GpioBank::detach(pin_size_t num) {
  GPIOPin* p = pin(num);
  if (!p) return;
  p->detachInterrupt();
  _handled &= ~(uint64_t(1) << num);
}

void GpioBank::poll() {
  // Clearing the lowest set bit each time makes 0b100100 visit pins 2 and 5. The loop runs on a
  // copy, so a handler that attaches or detaches pins does not disturb it.
  for (uint64_t left = _handled; left; left &= left - 1) {
    if (GPIOPin* p = _pins[__builtin_ctzll(left)]) p->refreshIfNeeded();
  }
}

bool GpioBank::hasHandlers() const {
  for (uint64_t left = _handled; left; left &= left - 1) {
    GPIOPin* p = _pins[__builtin_ctzll(left)];
    // A bit can outlast its handler, as when bind puts another pin in the slot, so the pin itself
    // is asked.
    if (p && p->hasInterrupt()) return true;
  }
  return false;
}

GPIOPin* GpioBank::pin(pin_size_t num) {
  if (num >= _count) init(num + 1);
  return num < NUM_GPIOS ? _pins[num] : nullptr;
}

void gpioInit(int count) { platform::current().pins().init(count); }

void gpioBind(GPIOPin* pin) { platform::current().pins().bind(pin); }

bool gpioIsBound() { return platform::current().pins().isBound(); }

void gpioIdle() { platform::current().pins().poll(); }

bool gpioHasHandlers() { return platform::current().pins().hasHandlers(); }

GPIOPin* gpioPin(pin_size_t num) { return platform::current().pins().pin(num); }

void pinMode(pin_size_t pin, PinMode mode) {
  if (GPIOPin* p = gpioPin(pin)) p->setPinMode(mode);
}

void digitalWrite(pin_size_t pin, PinStatus level) {
  if (GPIOPin* p = gpioPin(pin)) p->writePin(level);
}

PinStatus digitalRead(pin_size_t pin) {
  GPIOPin* p = gpioPin(pin);
  return p ? p->readPin() : LOW;
}

void attachInterrupt(uint32_t pin, voidFuncPtr handler, PinEdge edge) {
  // The range is checked before narrowing to 8 bits, where 256 would turn into pin 0.
  if (pin < NUM_GPIOS) platform::current().pins().attach(pin_size_t(pin), handler, edge);
}

void detachInterrupt(uint32_t pin) {
  if (pin < NUM_GPIOS) platform::current().pins().detach(pin_size_t(pin));
}
