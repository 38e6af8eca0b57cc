#pragma once
#include <cstddef>
#include <cstdint>

/// Ed25519 signature verification.
class Ed25519 {
 public:
  /// True only for a canonical signature by a key that is not of small order.
  static bool verify(const uint8_t* signature, const uint8_t* publicKey, const void* message, size_t len);
};
