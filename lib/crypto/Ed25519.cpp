#include "Ed25519.h"

#include <sodium.h>

namespace {
const int sodium_ready = sodium_init();
}

bool Ed25519::verify(const uint8_t* signature, const uint8_t* publicKey, const void* message, size_t len) {
  (void)sodium_ready;
  // libsodium refuses non-canonical S, small-order R and small-order keys, which genuine signers never
  // produce; accepting them would let re-encoded copies of one signed packet look new.
  return crypto_sign_verify_detached(signature, static_cast<const unsigned char*>(message), len, publicKey) ==
         0;
}
