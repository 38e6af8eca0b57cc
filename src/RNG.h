#pragma once
#include <cstddef>
#include <cstdint>

namespace mesh {

/// A source of random bytes.
class RNG {
 public:
  virtual ~RNG() = default;
  virtual void random(uint8_t* dest, size_t count) = 0;

  /// A number in [min, max); min itself when max is not above min.
  uint32_t nextInt(uint32_t min, uint32_t max);
};

}  // namespace mesh
