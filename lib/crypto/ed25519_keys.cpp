#include "ed25519_keys.h"

#include <sodium.h>

#include <cstring>

namespace {

const int sodium_ready = sodium_init();

void clampScalar(uint8_t* scalar) {
  scalar[0] &= 0xF8;
  scalar[31] &= 0x3F;
  scalar[31] |= 0x40;
}

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, just enough to map an Edwards y coordinate to
// the Montgomery u coordinate. libsodium's own converter refuses keys with a small torsion component,
// which genuine peers may have, so the conversion is done here.
using u128 = unsigned __int128;
struct Fe {
  uint64_t v[5];
};
constexpr uint64_t LIMB_MASK = (uint64_t(1) << 51) - 1;

uint64_t load64(const uint8_t* s) {
  uint64_t r;
  memcpy(&r, s, 8);
  return r;  // little-endian host
}

Fe feFromBytes(const uint8_t* s) {
  Fe h;
  h.v[0] = load64(s) & LIMB_MASK;
  h.v[1] = (load64(s + 6) >> 3) & LIMB_MASK;
  h.v[2] = (load64(s + 12) >> 6) & LIMB_MASK;
  h.v[3] = (load64(s + 19) >> 1) & LIMB_MASK;
  h.v[4] = (load64(s + 24) >> 12) & LIMB_MASK;  // drops bit 255
  return h;
}

void feCarry(Fe& h) {
  for (int i = 0; i < 4; i++) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= LIMB_MASK;
  }
  h.v[0] += 19 * (h.v[4] >> 51);
  h.v[4] &= LIMB_MASK;
}

void feToBytes(uint8_t* s, Fe h) {
  feCarry(h);
  feCarry(h);
  feCarry(h);
  // Now h < 2^255; subtract p when h + 19 reaches 2^255.
  Fe t = h;
  t.v[0] += 19;
  for (int i = 0; i < 4; i++) {
    t.v[i + 1] += t.v[i] >> 51;
    t.v[i] &= LIMB_MASK;
  }
  if (t.v[4] >> 51) {
    t.v[4] &= LIMB_MASK;
    h = t;
  }
  uint8_t out[40] = {0};
  uint64_t acc = 0;
  int bits = 0, pos = 0;
  for (int i = 0; i < 5; i++) {
    acc |= (uint64_t)h.v[i] << bits;  // bits < 8 here, so nothing is lost
    bits += 51;
    while (bits >= 8) {
      out[pos++] = uint8_t(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  out[pos] = uint8_t(acc);
  memcpy(s, out, 32);
}

Fe feAdd(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; i++) r.v[i] = a.v[i] + b.v[i];
  feCarry(r);
  return r;
}

Fe feSub(const Fe& a, const Fe& b) {
  // Adds 2p first so that no limb goes negative (both operands are carried, limbs < 2^52).
  static constexpr uint64_t TWO_P[5] = {0xFFFFFFFFFFFDAull, 0xFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFEull,
                                        0xFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFEull};
  Fe r;
  for (int i = 0; i < 5; i++) r.v[i] = a.v[i] + TWO_P[i] - b.v[i];
  feCarry(r);
  return r;
}

Fe feCarryWide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  Fe r;
  r1 += (uint64_t)(r0 >> 51);
  r.v[0] = (uint64_t)r0 & LIMB_MASK;
  r2 += (uint64_t)(r1 >> 51);
  r.v[1] = (uint64_t)r1 & LIMB_MASK;
  r3 += (uint64_t)(r2 >> 51);
  r.v[2] = (uint64_t)r2 & LIMB_MASK;
  r4 += (uint64_t)(r3 >> 51);
  r.v[3] = (uint64_t)r3 & LIMB_MASK;
  r.v[4] = (uint64_t)r4 & LIMB_MASK;
  r.v[0] += 19 * (uint64_t)(r4 >> 51);
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= LIMB_MASK;
  return r;
}

Fe feMul(const Fe& a, const Fe& b) {
  const uint64_t* x = a.v;
  const uint64_t* y = b.v;
  uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  return feCarryWide(
      (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1,
      (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2,
      (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3,
      (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4,
      (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0]);
}

// Squaring needs 15 products instead of 25; the inversion is almost all squarings.
Fe feSquare(const Fe& a) {
  const uint64_t* x = a.v;
  uint64_t d0 = 2 * x[0], d1 = 2 * x[1], d2 = 2 * x[2], d3 = 2 * x[3];
  uint64_t x3_19 = 19 * x[3], x4_19 = 19 * x[4];
  return feCarryWide((u128)x[0] * x[0] + (u128)d1 * x4_19 + (u128)d2 * x3_19,
                     (u128)d0 * x[1] + (u128)d2 * x4_19 + (u128)x[3] * x3_19,
                     (u128)d0 * x[2] + (u128)x[1] * x[1] + (u128)d3 * x4_19,
                     (u128)d0 * x[3] + (u128)d1 * x[2] + (u128)x[4] * x4_19,
                     (u128)d0 * x[4] + (u128)d1 * x[3] + (u128)x[2] * x[2]);
}

Fe feSquareTimes(Fe a, int n) {
  while (n-- > 0) a = feSquare(a);
  return a;
}

// z^(p-2), which is 1/z for z != 0 and 0 for z = 0.
Fe feInvert(const Fe& z) {
  Fe z2 = feSquare(z);
  Fe z9 = feMul(feSquareTimes(z2, 2), z);
  Fe z11 = feMul(z9, z2);
  Fe z_5_0 = feMul(feSquare(z11), z9);  // z^(2^5 - 1)
  Fe z_10_0 = feMul(feSquareTimes(z_5_0, 5), z_5_0);
  Fe z_20_0 = feMul(feSquareTimes(z_10_0, 10), z_10_0);
  Fe z_40_0 = feMul(feSquareTimes(z_20_0, 20), z_20_0);
  Fe z_50_0 = feMul(feSquareTimes(z_40_0, 10), z_10_0);
  Fe z_100_0 = feMul(feSquareTimes(z_50_0, 50), z_50_0);
  Fe z_200_0 = feMul(feSquareTimes(z_100_0, 100), z_100_0);
  Fe z_250_0 = feMul(feSquareTimes(z_200_0, 50), z_50_0);
  return feMul(feSquareTimes(z_250_0, 5), z11);  // z^(2^255 - 21)
}

// u = (1 + y) / (1 - y), with the sign bit of the Edwards encoding ignored.
void edwardsToMontgomery(uint8_t* u, const uint8_t* ed_pub) {
  const Fe one = {{1, 0, 0, 0, 0}};
  Fe y = feFromBytes(ed_pub);
  feToBytes(u, feMul(feAdd(one, y), feInvert(feSub(one, y))));
}

}  // namespace

void ed25519_create_keypair(uint8_t* public_key, uint8_t* private_key, const uint8_t* seed) {
  crypto_hash_sha512(private_key, seed, 32);
  clampScalar(private_key);
  crypto_scalarmult_ed25519_base_noclamp(public_key, private_key);
}

void ed25519_sign(uint8_t* signature, const uint8_t* message, size_t message_len, const uint8_t* public_key,
                  const uint8_t* private_key) {
  uint8_t digest[64];
  uint8_t r[32], k[32], a[32], ka[32];
  crypto_hash_sha512_state st;

  // Deterministic nonce from the key's prefix and the message.
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, private_key + 32, 32);
  crypto_hash_sha512_update(&st, message, message_len);
  crypto_hash_sha512_final(&st, digest);
  crypto_core_ed25519_scalar_reduce(r, digest);
  crypto_scalarmult_ed25519_base_noclamp(signature, r);  // R

  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, signature, 32);
  crypto_hash_sha512_update(&st, public_key, 32);
  crypto_hash_sha512_update(&st, message, message_len);
  crypto_hash_sha512_final(&st, digest);
  crypto_core_ed25519_scalar_reduce(k, digest);

  uint8_t wide[64] = {0};
  memcpy(wide, private_key, 32);
  crypto_core_ed25519_scalar_reduce(a, wide);
  crypto_core_ed25519_scalar_mul(ka, k, a);
  crypto_core_ed25519_scalar_add(signature + 32, ka, r);  // S = k·a + r mod L

  sodium_memzero(digest, sizeof(digest));
  sodium_memzero(wide, sizeof(wide));
  sodium_memzero(r, sizeof(r));
  sodium_memzero(a, sizeof(a));
  sodium_memzero(ka, sizeof(ka));
  sodium_memzero(&st, sizeof(st));
}

int ed25519_key_exchange(uint8_t* shared_secret, const uint8_t* public_key, const uint8_t* private_key) {
  (void)sodium_ready;
  uint8_t scalar[32], u[32];
  memcpy(scalar, private_key, 32);
  clampScalar(scalar);
  edwardsToMontgomery(u, public_key);
  int rc = crypto_scalarmult(shared_secret, scalar, u);
  sodium_memzero(scalar, sizeof(scalar));
  if (rc != 0) {
    memset(shared_secret, 0, 32);
    return -1;
  }
  return 0;
}

void ed25519_derive_pub(uint8_t* public_key, const uint8_t* private_key) {
  crypto_scalarmult_ed25519_base_noclamp(public_key, private_key);
}
