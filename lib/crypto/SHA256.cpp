/*
 * Wraps libsodium's incremental SHA-256 and HMAC-SHA256 in one object whose two states share a
 * union. A flag set by the latest reset tells update which state to feed, so a message runs
 * through reset, updates and finalize, or through the HMAC pair around the same update.
 */
#include "SHA256.h"

#include <cstring>

void SHA256::reset() {
  crypto_hash_sha256_init(&_state.hash);
  _hmac = false;
}

void SHA256::update(const void* data, size_t len) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (_hmac) {
    crypto_auth_hmacsha256_update(&_state.hmac, bytes, len);
  } else {
    crypto_hash_sha256_update(&_state.hash, bytes, len);
  }
}

void SHA256::finalize(void* hash, size_t len) {
  uint8_t full[HASH_SIZE];
  crypto_hash_sha256_final(&_state.hash, full);
  memcpy(hash, full, len < HASH_SIZE ? len : HASH_SIZE);
  sodium_memzero(full, sizeof(full));
}

void SHA256::resetHMAC(const void* key, size_t keyLen) {
  crypto_auth_hmacsha256_init(&_state.hmac, static_cast<const unsigned char*>(key), keyLen);
  _hmac = true;
}

void SHA256::finalizeHMAC(const void* key, size_t keyLen, void* hash, size_t hashLen) {
  (void)key;  // the key schedule was kept by resetHMAC
  (void)keyLen;
  uint8_t full[HASH_SIZE];
  crypto_auth_hmacsha256_final(&_state.hmac, full);
  memcpy(hash, full, hashLen < HASH_SIZE ? hashLen : HASH_SIZE);
  sodium_memzero(full, sizeof(full));
  // Leaves HMAC mode, so update feeds the plain hash again; finalize has no such step and needs a
  // reset before the next digest.
  reset();
}

void SHA256::clear() {
  sodium_memzero(&_state, sizeof(_state));
  reset();
}
