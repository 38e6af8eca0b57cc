/*
 * Implements Ed25519 signing and X25519 key agreement on libsodium primitives, working from an
 * expanded key instead of a seed. Key creation hashes the seed into scalar and prefix; signing
 * consumes both halves, while key exchange and public key derivation read only the scalar. For the
 * exchange, the peer's Edwards point is first mapped to its Montgomery coordinate.
 */
#include "ed25519_keys.h"

#include <sodium.h>

#include <cstring>

#include "Field25519.h"

namespace {

const int sodium_ready = sodium_init();

void clampScalar(uint8_t* scalar) {
  // Clearing the low three bits makes the scalar a multiple of the cofactor 8; the top byte ends
  // up with bit 7 clear and bit 6 set, so 0xFF becomes 0x7F and 0x00 becomes 0x40.
  scalar[0] &= 0xF8;
  scalar[31] &= 0x3F;
  scalar[31] |= 0x40;
}

// u = (1 + y) / (1 - y), with the sign bit of the Edwards encoding ignored and y = 1 giving u = 0.
// The inversion runs in variable time, which is fine: it sees only the peer's public key.
void edwardsToMontgomery(uint8_t* u, const uint8_t* ed_pub) {
  using namespace field25519;
  const Fe one = {{1, 0, 0, 0, 0}};
  Fe y = fromBytes(ed_pub);
  toBytes(u, mul(add(one, y), invertPublic(sub(one, y))));
}

}  // namespace

void ed25519_create_keypair(uint8_t* public_key, uint8_t* private_key, const uint8_t* seed) {
  crypto_hash_sha512(private_key, seed, 32);
  clampScalar(private_key);
  // The variant without clamping multiplies by exactly the stored scalar, the one ed25519_sign
  // uses.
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

  // The reduction takes 64 bytes, so the scalar is zero-extended; a clamped scalar has bit 254 set
  // and thus exceeds L, which is slightly above 2^252.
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
  // Clamping a copy leaves the caller's key untouched.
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
