#pragma once
#include <cstddef>
#include <cstdint>

// Ed25519 with a 64-byte expanded private key: bytes 0..31 are the (clamped) signing scalar, bytes
// 32..63 the nonce prefix. The seed is never kept, so signing cannot go through the seed-based calls.

/// Expands the 32-byte seed into the private key and derives the 32-byte public key.
void ed25519_create_keypair(uint8_t* public_key, uint8_t* private_key, const uint8_t* seed);

/// Writes the 64-byte signature of the message made with the expanded private key.
void ed25519_sign(uint8_t* signature, const uint8_t* message, size_t message_len, const uint8_t* public_key,
                  const uint8_t* private_key);

/// Writes the 32-byte X25519 secret between the peer's Ed25519 public key and our private key.
/// Returns 0, or -1 when the peer key is of small order: the secret is then all zeros, which anyone
/// could compute, so it must not be used.
int ed25519_key_exchange(uint8_t* shared_secret, const uint8_t* public_key, const uint8_t* private_key);

/// The public key of bytes 0..31 of the private key, taken as they stand (no clamping).
void ed25519_derive_pub(uint8_t* public_key, const uint8_t* private_key);
