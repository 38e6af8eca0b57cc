#pragma once
#include <cstdlib>

#include "RNG.h"

/// Fast seeded pseudo-random bytes for delays and filler; never used for keys.
class StdRNG : public mesh::RNG {
 public:
  void begin(long seed) { srand(unsigned(seed)); }
  void random(uint8_t* dest, size_t count) override {
    for (size_t i = 0; i < count; i++) dest[i] = uint8_t(rand() % 256);
  }
};
