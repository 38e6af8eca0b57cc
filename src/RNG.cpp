/*
 * Draws four random bytes and reduces them by remainder into the half-open range.
 */
#include "RNG.h"

#include <cstring>

namespace mesh {

uint32_t RNG::nextInt(uint32_t min, uint32_t max) {
  if (max <= min) return min;
  uint8_t bytes[4];
  random(bytes, sizeof(bytes));
  uint32_t r;
  memcpy(&r, bytes, sizeof(r));
  return min + r % (max - min);
}

}  // namespace mesh
