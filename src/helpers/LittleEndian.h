#pragma once
// Multi-byte fields on air, in frames and in files are little-endian whatever the host is.
#include <cstdint>

inline void putLE16(uint8_t* dest, uint16_t v) {
  dest[0] = uint8_t(v);
  dest[1] = uint8_t(v >> 8);
}

inline void putLE32(uint8_t* dest, uint32_t v) {
  for (int i = 0; i < 4; i++) dest[i] = uint8_t(v >> (8 * i));
}

inline uint16_t getLE16(const uint8_t* src) { return uint16_t(src[0] | src[1] << 8); }

inline uint32_t getLE32(const uint8_t* src) {
  return uint32_t(src[0]) | uint32_t(src[1]) << 8 | uint32_t(src[2]) << 16 | uint32_t(src[3]) << 24;
}
