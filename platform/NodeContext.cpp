#include "NodeContext.h"

#include "Clock.h"

namespace platform {

namespace {

NodeContext* s_current = nullptr;

}  // namespace

uint64_t TimeSource::monotonicNanos() { return platform::monotonicNanos(); }

void TimeSource::sleepMicros(uint64_t us) { platform::sleepMicros(us); }

uint64_t NodeContext::micros() {
  // The origin is fixed before the current time is read, so the first reading cannot underflow.
  uint64_t origin = _origin_us.load(std::memory_order_relaxed);
  if (origin == NO_ORIGIN) {
    uint64_t first = nowNanos() / 1000u;
    _origin_us.compare_exchange_strong(origin, first, std::memory_order_relaxed);
    origin = _origin_us.load(std::memory_order_relaxed);
  }
  return nowNanos() / 1000u - origin;
}

void NodeContext::delay(unsigned long ms) {
  if (!_pins.hasHandlers()) {
    sleepMicros(uint64_t(ms) * 1000u);
    return;
  }
  // Poll the pins about every millisecond so that edges are seen while waiting.
  uint64_t end = millis() + ms;
  _pins.poll();
  while (millis() < end) {
    sleepMicros(1000);
    _pins.poll();
  }
}

NodeContext& processContext() {
  // Never destroyed: the endpoint's and the chip library's threads may still wake it while the
  // process exits.
  static NodeContext* process_node = new NodeContext();
  return *process_node;
}

NodeContext& current() { return s_current ? *s_current : processContext(); }

void makeCurrent(NodeContext* node) { s_current = node; }

SPIClass& currentSpi() { return current().spi(); }

fs::FS& currentFiles() { return current().files(); }

}  // namespace platform
