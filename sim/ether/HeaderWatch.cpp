#include "HeaderWatch.h"

#include <algorithm>

#include "AirPhysics.h"

namespace simradio {

namespace {

/// Room for the clock readings a station makes between taking a frame and starting it in its chip.
constexpr uint64_t STATION_CLOCK_SLACK_NS = 1000000;

}  // namespace

void HeaderWatch::watch(uint64_t now, uint64_t station_clock, const LoraParams& lora, float rssi) {
  uint64_t until = std::max(now, station_clock) + headerEndNs(lora) + STATION_CLOCK_SLACK_NS;
  size_t kept = 0;
  for (size_t i = 0; i < _count; i++) {
    if (_entries[i].until > now) _entries[kept++] = _entries[i];
  }
  _count = kept;
  if (_count == CAPACITY) {
    _blindUntil = std::max(_blindUntil, until);
    return;
  }
  _entries[_count++] = {until, rssi, lora.sf};
}

bool HeaderWatch::threatened(uint64_t now, const LoraParams& lora, float rssi, float capture_db) const {
  if (now < _blindUntil) return true;
  for (size_t i = 0; i < _count; i++) {
    const Entry& w = _entries[i];
    // The chip's own test, on the same rounded figures the station gets.
    if (w.until > now && double(w.rssi) - double(rssi) < requiredSirDb(w.sf, lora.sf, double(capture_db)))
      return true;
  }
  return false;
}

bool HeaderWatch::active(uint64_t now) const {
  if (now < _blindUntil) return true;
  for (size_t i = 0; i < _count; i++) {
    if (_entries[i].until > now) return true;
  }
  return false;
}

}  // namespace simradio
