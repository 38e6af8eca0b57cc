#pragma once
#include <cstdint>

// Arithmetic modulo p = 2^255 - 19, just enough to map a peer's Edwards y coordinate to the Montgomery
// u coordinate. libsodium's own converter refuses keys with a small torsion component, which genuine
// peers may have, so the key exchange converts with these.
namespace field25519 {

/// Five 51-bit limbs; after any operation each limb is below 2^52, the value is not necessarily < p.
struct Fe {
  uint64_t v[5];
};

/// 32 little-endian bytes; bit 255 is ignored, values from p to 2^255 - 1 are accepted as they are.
Fe fromBytes(const uint8_t* s);
/// The canonical encoding, in [0, p).
void toBytes(uint8_t* s, const Fe& h);

Fe add(const Fe& a, const Fe& b);
Fe sub(const Fe& a, const Fe& b);
Fe mul(const Fe& a, const Fe& b);

/// 1/z, and 0 for z = 0 (as z^(p-2) gives). Its running time depends on z: only for public values.
Fe invertPublic(const Fe& z);

}  // namespace field25519
