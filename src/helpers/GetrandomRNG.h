#pragma once
#include "RNG.h"

/// Random bytes from the kernel, for key generation.
class GetrandomRNG : public mesh::RNG {
 public:
  void random(uint8_t* dest, size_t count) override;
};
