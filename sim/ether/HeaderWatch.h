#pragma once
// The frames a station can demodulate whose header it may still be receiving. An interferer that
// starts meanwhile close enough in power could fail such a header, and so wake the station earlier
// than it said; one that cannot may wait for the station's next message.
#include <cstddef>
#include <cstdint>

#include "LoraTiming.h"

namespace simradio {

class HeaderWatch {
 public:
  /// A frame the station can demodulate arrives with this RSSI at the ether's instant now, while the
  /// station's own clock reads station_clock (it may be ahead, and its chip starts the frame there).
  void watch(uint64_t now, uint64_t station_clock, const LoraParams& lora, float rssi);
  /// Whether a frame starting now with this RSSI could fail a header under way.
  bool threatened(uint64_t now, const LoraParams& lora, float rssi, float capture_db) const;
  /// Whether any header may be under way now.
  bool active(uint64_t now) const;

 private:
  struct Entry {
    uint64_t until;
    float rssi;
    int sf;
  };
  static constexpr size_t CAPACITY = 8;
  Entry _entries[CAPACITY] = {};
  size_t _count = 0;
  /// Until then a header that did not fit in the list may be under way: every frame threatens it.
  uint64_t _blindUntil = 0;
};

}  // namespace simradio
