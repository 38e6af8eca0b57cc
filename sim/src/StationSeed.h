#pragma once
// The seed of a station's chip on a medium that owns time: drawn from the medium's seed and the
// station's id, so that a run repeats and no two stations share a sequence.
#include <cstdint>

namespace simradio {

inline uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

inline uint64_t stationSeed(uint64_t medium_seed, int32_t id) {
  return splitmix64(medium_seed ^ splitmix64(uint64_t(uint32_t(id))));
}

}  // namespace simradio
