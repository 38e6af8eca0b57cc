/*
 * Keeps a table of simulated GPIO lines and routes the Arduino-style pin calls to them. A lookup
 * fills the table with plain pins on demand, and a bound device pin takes over its slot.
 * Interrupts are polled: gpioIdle compares the last stored level with a fresh reading and calls
 * the handler on the polling thread.
 */
#include "GPIOPin.h"

#include <memory>

namespace {

// Owns the plain pins only. A bound pin in s_pins is not owned here and must stay alive as long as
// the table is used.
std::unique_ptr<GPIOPin> s_plain[NUM_GPIOS];
GPIOPin* s_pins[NUM_GPIOS] = {};
int s_count = 0;
bool s_bound = false;

}  // namespace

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
    // The level modes ignore the previous level, so the handler runs again on every poll while the
    // level lasts.
    case EDGE_LOW: return now == LOW;
    case EDGE_HIGH: return now == HIGH;
  }
  return false;
}

void GPIOPin::refreshIfNeeded() {
  if (!_handler) return;
  // Saved first because readPin overwrites _status.
  PinStatus before = _status;
  PinStatus now = readPin();
  if (edgeFires(before, now)) _handler();
}

void gpioInit(int count) {
  if (count > NUM_GPIOS) count = NUM_GPIOS;
  // Starts at s_count so that a later, larger call leaves bound pins in place.
  for (int i = s_count; i < count; i++) {
    s_plain[i] = std::make_unique<GPIOPin>(pin_size_t(i), "plain");
    s_pins[i] = s_plain[i].get();
  }
  if (count > s_count) s_count = count;
}

void gpioBind(GPIOPin* pin) {
  if (!pin || pin->getPinNum() >= NUM_GPIOS) return;
  // Binding pin 4 to an empty table first creates pins 0 to 4; otherwise a later gpioInit would
  // overwrite the bound pin.
  if (pin->getPinNum() >= s_count) gpioInit(pin->getPinNum() + 1);
  s_pins[pin->getPinNum()] = pin;
  s_bound = true;
}

bool gpioIsBound() { return s_bound; }

void gpioIdle() {
  for (int i = 0; i < s_count; i++) {
    if (s_pins[i]) s_pins[i]->refreshIfNeeded();
  }
}

bool gpioHasHandlers() {
  for (int i = 0; i < s_count; i++) {
    if (s_pins[i] && s_pins[i]->hasInterrupt()) return true;
  }
  return false;
}

GPIOPin* gpioPin(pin_size_t num) {
  if (num >= s_count) gpioInit(num + 1);
  return num < NUM_GPIOS ? s_pins[num] : nullptr;
}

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
  // NOT_AN_INTERRUPT narrows to 255, which lies past the table, so nothing is attached.
  if (GPIOPin* p = gpioPin(pin_size_t(pin))) {
    p->attachInterrupt(handler, edge);
    p->readPin();  // the first edge is judged from the level at attach time
  }
}

void detachInterrupt(uint32_t pin) {
  if (GPIOPin* p = gpioPin(pin_size_t(pin))) p->detachInterrupt();
}
