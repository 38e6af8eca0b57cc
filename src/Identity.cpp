/*
 * Implements Ed25519 identities: the public key serves hash, equality and signature checks, and
 * the local identity adds signing, key exchange and transfer of its private key. A node's hash is
 * a prefix of pub_key, so the hash methods copy or compare leading key bytes. Stream transfers put
 * the public key first and buffer transfers the private key, so the two forms are not
 * interchangeable. Loading does not check that the two keys belong together; hasMatchingKeys is a
 * separate call for that.
 */
#include "Identity.h"

#include <Ed25519.h>
#include <Stream.h>
#include <ed25519_keys.h>
#include <sodium.h>

#include <cstring>

#include "Utils.h"

namespace mesh {

Identity::Identity() { memset(pub_key, 0, sizeof(pub_key)); }

// The parameter hides the member, and its sizeof would be that of a pointer, hence this-> in both
// places.
Identity::Identity(const uint8_t* pub_key) { memcpy(this->pub_key, pub_key, sizeof(this->pub_key)); }

Identity::Identity(const char* pub_hex) : Identity() { Utils::fromHex(pub_key, PUBLIC_KEY_BYTES, pub_hex); }

int Identity::copyHashTo(uint8_t* dest) const {
  dest[0] = pub_key[0];
  return PEER_HASH_BYTES;
}

int Identity::copyHashTo(uint8_t* dest, uint8_t len) const {
  memcpy(dest, pub_key, len);
  return len;
}

bool Identity::isHashMatch(const uint8_t* hash) const { return hash[0] == pub_key[0]; }

bool Identity::isHashMatch(const uint8_t* hash, uint8_t len) const { return memcmp(hash, pub_key, len) == 0; }

bool Identity::matches(const uint8_t* other_pubkey) const {
  return memcmp(other_pubkey, pub_key, PUBLIC_KEY_BYTES) == 0;
}

bool Identity::verify(const uint8_t* sig, const uint8_t* message, int msg_len) const {
  // A negative length converted to size_t would become a huge one.
  if (msg_len < 0) return false;
  return Ed25519::verify(sig, pub_key, message, size_t(msg_len));
}

bool Identity::readFrom(Stream& s) { return s.readBytes(pub_key, PUBLIC_KEY_BYTES) == PUBLIC_KEY_BYTES; }

bool Identity::writeTo(Stream& s) const { return s.write(pub_key, PUBLIC_KEY_BYTES) == PUBLIC_KEY_BYTES; }

void Identity::printTo(Print& s) const { Utils::printHex(s, pub_key, PUBLIC_KEY_BYTES); }

namespace {

// A fixed key pair for the key-exchange self-check in validatePrivateKey (seed 01 02 .. 20). It
// protects nothing and is never used as anyone's identity.
const uint8_t TEST_PRV_KEY[PRIVATE_KEY_BYTES] = {
    0x70, 0x78, 0x8F, 0x1A, 0x0C, 0xEA, 0x00, 0x1A, 0x26, 0x31, 0xDA, 0xE5, 0xD0, 0x5D, 0xBD, 0x06,
    0x20, 0x08, 0xD5, 0xB3, 0x0F, 0x50, 0xB9, 0xE2, 0x9B, 0xEB, 0x2A, 0x78, 0x22, 0x28, 0x90, 0x44,
    0x57, 0x3D, 0xFC, 0x9B, 0x6F, 0xFE, 0xB1, 0xC7, 0x86, 0xA1, 0x63, 0x49, 0xE7, 0x0F, 0x98, 0x36,
    0x87, 0x6A, 0x74, 0x3C, 0x31, 0xC0, 0xA7, 0xA2, 0xA7, 0x07, 0x27, 0xA8, 0x52, 0xEE, 0xC3, 0x72};
// Public half of the pair: it meets the candidate's private key, while TEST_PRV_KEY meets the
// candidate's derived public key.
const uint8_t TEST_PUB_KEY[PUBLIC_KEY_BYTES] = {
    0x79, 0xB5, 0x56, 0x2E, 0x8F, 0xE6, 0x54, 0xF9, 0x40, 0x78, 0xB1, 0x12, 0xE8, 0xA9, 0x8B, 0xA7,
    0x90, 0x1F, 0x85, 0x3A, 0xE6, 0x95, 0xBE, 0xD7, 0xE0, 0xE3, 0x91, 0x0B, 0xAD, 0x04, 0x96, 0x64};

}  // namespace

LocalIdentity::LocalIdentity() { memset(prv_key, 0, sizeof(prv_key)); }

LocalIdentity::LocalIdentity(const char* prv_hex, const char* pub_hex) : Identity(pub_hex) {
  memset(prv_key, 0, sizeof(prv_key));
  Utils::fromHex(prv_key, PRIVATE_KEY_BYTES, prv_hex);
}

LocalIdentity::LocalIdentity(RNG* rng) {
  uint8_t seed[32];
  rng->random(seed, sizeof(seed));
  ed25519_create_keypair(pub_key, prv_key, seed);
  // The seed alone determines the key pair, so it is wiped too; sodium_memzero is not optimised
  // away, as a plain memset of a dying buffer may be.
  sodium_memzero(seed, sizeof(seed));
}

LocalIdentity::~LocalIdentity() { sodium_memzero(prv_key, sizeof(prv_key)); }

void LocalIdentity::sign(uint8_t* sig, const uint8_t* message, int msg_len) const {
  // A negative length signs the empty message, whereas verify refuses it.
  ed25519_sign(sig, message, size_t(msg_len < 0 ? 0 : msg_len), pub_key, prv_key);
}

bool LocalIdentity::calcSharedSecret(uint8_t* secret, const uint8_t* other_pub_key) const {
  return ed25519_key_exchange(secret, other_pub_key, prv_key) == 0;
}

bool LocalIdentity::validatePrivateKey(const uint8_t* prv) {
  // The derivation ignores bit 255 of the scalar, which signing does not: such a key would sign
  // under a public key its signatures do not verify with.
  if (prv[31] & 0x80) return false;
  uint8_t pub[PUBLIC_KEY_BYTES];
  ed25519_derive_pub(pub, prv);
  // The first byte doubles as the one-byte hash, so a key that passes has neither 0x00 nor 0xFF as
  // its hash.
  if (pub[0] == 0x00 || pub[0] == 0xFF) return false;

  uint8_t ss1[SHARED_SECRET_BYTES], ss2[SHARED_SECRET_BYTES];
  // The two secrets agree when pub really belongs to prv. A failed exchange ends the chain before
  // memcmp could read an unfilled buffer.
  bool ok = ed25519_key_exchange(ss1, TEST_PUB_KEY, prv) == 0 &&
            ed25519_key_exchange(ss2, pub, TEST_PRV_KEY) == 0 && memcmp(ss1, ss2, sizeof(ss1)) == 0;
  sodium_memzero(ss1, sizeof(ss1));
  sodium_memzero(ss2, sizeof(ss2));
  return ok;
}

bool LocalIdentity::hasMatchingKeys() const {
  uint8_t derived[PUBLIC_KEY_BYTES];
  ed25519_derive_pub(derived, prv_key);
  return memcmp(derived, pub_key, PUBLIC_KEY_BYTES) == 0;
}

bool LocalIdentity::readFrom(Stream& s) {
  // A short read returns false but may already have replaced part of the identity.
  return Identity::readFrom(s) && s.readBytes(prv_key, PRIVATE_KEY_BYTES) == PRIVATE_KEY_BYTES;
}

bool LocalIdentity::writeTo(Stream& s) const {
  return Identity::writeTo(s) && s.write(prv_key, PRIVATE_KEY_BYTES) == PRIVATE_KEY_BYTES;
}

size_t LocalIdentity::writeTo(uint8_t* dest, size_t max_len) const {
  if (max_len < PRIVATE_KEY_BYTES) return 0;
  memcpy(dest, prv_key, PRIVATE_KEY_BYTES);
  // Room for 64 to 95 bytes gets the private key alone; 80, for example, returns 64.
  if (max_len < PRIVATE_KEY_BYTES + PUBLIC_KEY_BYTES) return PRIVATE_KEY_BYTES;
  memcpy(&dest[PRIVATE_KEY_BYTES], pub_key, PUBLIC_KEY_BYTES);
  return PRIVATE_KEY_BYTES + PUBLIC_KEY_BYTES;
}

bool LocalIdentity::readFrom(const uint8_t* src, size_t len) {
  // The length selects the form. With 96 bytes the public key is stored as given, not derived
  // again.
  if (len == PRIVATE_KEY_BYTES + PUBLIC_KEY_BYTES) {
    memcpy(prv_key, src, PRIVATE_KEY_BYTES);
    memcpy(pub_key, &src[PRIVATE_KEY_BYTES], PUBLIC_KEY_BYTES);
    return true;
  }
  if (len == PRIVATE_KEY_BYTES) {
    memcpy(prv_key, src, PRIVATE_KEY_BYTES);
    ed25519_derive_pub(pub_key, prv_key);
    return true;
  }
  return false;
}

void LocalIdentity::printTo(Print& s) const {
  s.print("pub_key: ");
  Utils::printHex(s, pub_key, PUBLIC_KEY_BYTES);
  s.println();
  s.print("prv_key: ");
  Utils::printHex(s, prv_key, PRIVATE_KEY_BYTES);
  s.println();
}

}  // namespace mesh
