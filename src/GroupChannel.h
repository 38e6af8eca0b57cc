#pragma once
#include <cstdint>

namespace mesh {

/// A group channel: a symmetric key shared by all members, found by a one-byte hash of that key.
struct GroupChannel {
  /// First byte of SHA-256 over the key bytes (16 or 32 of them).
  uint8_t hash[1] = {0};
  /// The key; a 16-byte key fills bytes 0..15 and leaves 16..31 zero. Bytes 0..15 key AES-128,
  /// all 32 bytes key the HMAC, as with a pairwise secret.
  uint8_t secret[32] = {0};
};

}  // namespace mesh
