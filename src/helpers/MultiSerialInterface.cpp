/*
 * Presents several frame transports as one by passing calls on to the instances held in a fixed
 * slot array. An outgoing frame is offered to each enabled transport, while a receive call hands
 * back one frame from one of them. The shared _enabled flag gates frames and status queries, but
 * loop() still reaches registered transports while it is false.
 */
#include "MultiSerialInterface.h"

// The instance is stored as it is, not enabled here, so one added after enable() has missed that
// call.
bool MultiSerialInterface::addInterface(InterfaceType type, BaseSerialInterface* instance) {
  if (!instance) return false;
  for (Slot& slot : _interfaces) {
    if (slot.instance) continue;
    slot.type = type;
    slot.instance = instance;
    return true;
  }
  return false;
}

void MultiSerialInterface::enable() {
  _enabled = true;
  for (Slot& slot : _interfaces) {
    if (slot.instance) slot.instance->enable();
  }
}

void MultiSerialInterface::disable() {
  _enabled = false;
  for (Slot& slot : _interfaces) {
    if (slot.instance) slot.instance->disable();
  }
}

bool MultiSerialInterface::isConnected() const {
  if (!_enabled) return false;
  for (const Slot& slot : _interfaces) {
    if (slot.instance && slot.instance->isConnected()) return true;
  }
  return false;
}

void MultiSerialInterface::loop() {
  for (Slot& slot : _interfaces) {
    if (slot.instance) slot.instance->loop();
  }
}

bool MultiSerialInterface::isWriteBusy() const {
  if (!_enabled) return false;
  for (const Slot& slot : _interfaces) {
    if (slot.instance && slot.instance->isEnabled() && slot.instance->isWriteBusy()) return true;
  }
  return false;
}

size_t MultiSerialInterface::writeFrame(const uint8_t src[], size_t len) {
  if (!_enabled || len == 0) return 0;
  bool all_taken = true;
  for (Slot& slot : _interfaces) {
    if (!slot.instance || !slot.instance->isEnabled()) continue;
    // A refusal on one transport must not keep the frame from the others.
    if (slot.instance->writeFrame(src, len) != len) all_taken = false;
  }
  return all_taken ? len : 0;
}

// Slots are polled in registration order and the first frame ends the search, so dest holds one
// frame per call.
size_t MultiSerialInterface::checkRecvFrame(uint8_t dest[]) {
  if (!_enabled) return 0;
  for (Slot& slot : _interfaces) {
    if (!slot.instance || !slot.instance->isEnabled()) continue;
    size_t len = slot.instance->checkRecvFrame(dest);
    if (len) return len;
  }
  return 0;
}
