#pragma once
#include <sodium.h>

#include <cstddef>
#include <cstdint>

/// SHA-256, and HMAC-SHA256 between resetHMAC and finalizeHMAC; both outputs may be truncated.
class SHA256 {
 public:
  static constexpr size_t HASH_SIZE = 32;

  SHA256() { reset(); }
  ~SHA256() { sodium_memzero(&_state, sizeof(_state)); }
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;

  size_t hashSize() const { return HASH_SIZE; }

  /// Starts a plain digest.
  void reset();
  void update(const void* data, size_t len);
  /// Writes the first len bytes (at most 32) of the digest.
  void finalize(void* hash, size_t len);

  /// Starts an HMAC keyed with key; finalizeHMAC takes the same key (kept for the familiar signature).
  void resetHMAC(const void* key, size_t keyLen);
  void finalizeHMAC(const void* key, size_t keyLen, void* hash, size_t hashLen);

  /// Wipes the state.
  void clear();

 private:
  union {
    crypto_hash_sha256_state hash;
    crypto_auth_hmacsha256_state hmac;
  } _state;
  bool _hmac = false;
};
