#pragma once
#include <cstddef>
#include <cstdint>

#include "RNG.h"
#include "Utils.h"

class Print;
class Stream;

inline constexpr int PUBLIC_KEY_BYTES = 32;
inline constexpr int PRIVATE_KEY_BYTES = 64;
inline constexpr int SIGNATURE_BYTES = 64;
inline constexpr int PEER_HASH_BYTES = 1;

namespace mesh {

/// A node, known by its Ed25519 public key; a prefix of the key is the node's hash.
class Identity {
 public:
  uint8_t pub_key[PUBLIC_KEY_BYTES];

  Identity();
  explicit Identity(const uint8_t* pub_key);
  /// From 64 hex characters; any other string leaves the key all zero.
  explicit Identity(const char* pub_hex);

  int copyHashTo(uint8_t* dest) const;
  int copyHashTo(uint8_t* dest, uint8_t len) const;
  bool isHashMatch(const uint8_t* hash) const;
  bool isHashMatch(const uint8_t* hash, uint8_t len) const;
  bool matches(const uint8_t* other_pubkey) const;
  bool matches(const Identity& other) const { return matches(other.pub_key); }

  /// Ed25519 verification of the 64-byte signature over the message with this key.
  bool verify(const uint8_t* sig, const uint8_t* message, int msg_len) const;

  /// 32 raw key bytes; true only when all of them were transferred.
  bool readFrom(Stream& s);
  bool writeTo(Stream& s) const;
  /// The key as 64 upper-case hex characters.
  void printTo(Print& s) const;
};

/// This node's own identity: adds the 64-byte expanded private key.
class LocalIdentity : public Identity {
 public:
  LocalIdentity();
  /// From 128 hex characters of private key and 64 of public key.
  LocalIdentity(const char* prv_hex, const char* pub_hex);
  /// A fresh key pair from 32 random bytes of rng.
  explicit LocalIdentity(RNG* rng);
  ~LocalIdentity();

  void sign(uint8_t* sig, const uint8_t* message, int msg_len) const;

  /// The 32-byte secret shared with the other key (both sides get the same). False when the other key
  /// is of small order: the secret is then all zeros, known to anyone, and must not be used.
  bool calcSharedSecret(uint8_t* secret, const uint8_t* other_pub_key) const;
  bool calcSharedSecret(uint8_t* secret, const Identity& other) const {
    return calcSharedSecret(secret, other.pub_key);
  }

  /// Whether a 64-byte expanded private key may be adopted: its public key must not start with 0x00
  /// or 0xFF and key exchange with it must work both ways.
  static bool validatePrivateKey(const uint8_t* prv);

  /// Whether the public key is the one the private key derives (a damaged or mismatched pair would
  /// sign what no peer can verify).
  bool hasMatchingKeys() const;

  /// Stream form (the identity file): public key, then private key; true only when all 96 bytes moved.
  bool readFrom(Stream& s);
  bool writeTo(Stream& s) const;

  /// Buffer form (key export/import): private key, then the public key if there is room. Returns 0 when
  /// max_len < 64, else 64 or 96.
  size_t writeTo(uint8_t* dest, size_t max_len) const;
  /// Takes 96 bytes (private, public) or 64 (private; the public key is derived). Any other length
  /// changes nothing and returns false.
  bool readFrom(const uint8_t* src, size_t len);

  /// Prints both keys in hex. It shows the private key: never aim it at a log or the companion stream.
  void printTo(Print& s) const;

 private:
  uint8_t prv_key[PRIVATE_KEY_BYTES];
};

}  // namespace mesh
