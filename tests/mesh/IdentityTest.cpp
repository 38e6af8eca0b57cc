/*
 * Checks key pairs through signing, shared secrets, private-key validation and their buffer,
 * stream and hex forms, and checks the range of nextInt. PatternRNG makes the generated keys
 * repeatable, so results can be compared with fixed hex strings. exportKey turns an identity into
 * bytes, which the import tests compare after a round trip. The two binary forms order the keys
 * differently, private first in a buffer and public first in a stream, so bytes of one form don't
 * suit the other.
 */
#include <ed25519_keys.h>
#include <gtest/gtest.h>

#include <cstring>

#include "Identity.h"
#include "TestSupport.h"

using testsupport::Bytes;
using testsupport::MemStream;
using testsupport::toHex;

namespace {

/// Returns the bytes of `pattern`, repeated.
class PatternRNG : public mesh::RNG {
 public:
  explicit PatternRNG(uint8_t start) : _next(start) {}
  void random(uint8_t* dest, size_t count) override {
    // The counter carries on from call to call and wraps from 0xFF to 0x00, so a key depends on
    // the start value and on how many bytes were drawn before it.
    for (size_t i = 0; i < count; i++) dest[i] = _next++;
  }

 private:
  uint8_t _next;
};

// Exports into a buffer with one 0xEE guard byte behind the room offered, then cuts it to the
// count writeTo returned. An empty result means the export was refused.
Bytes exportKey(const mesh::LocalIdentity& id, size_t room) {
  Bytes buf(room + 1, 0xEE);
  size_t n = id.writeTo(buf.data(), room);
  EXPECT_EQ(buf[room], 0xEE) << "wrote past " << room;
  buf.resize(n);
  return buf;
}

}  // namespace

TEST(LocalIdentity, SignsAndVerifiesAndSharesSecretsBothWays) {
  PatternRNG rng_a(0x00), rng_b(0x40);
  mesh::LocalIdentity a(&rng_a), b(&rng_b);
  // Seed 00..1f is the worked example of the vector notes.
  EXPECT_EQ(toHex(Bytes(a.pub_key, a.pub_key + 32)),
            "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");

  uint8_t sig[SIGNATURE_BYTES];
  a.sign(sig, reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_EQ(toHex(Bytes(sig, sig + 64)),
            "cc46d62d3754f41754b27b6ea2cb2c272bafa7a5a1f6062bd060f414e50caaeac2da66ad39cef4424a90236ea907b7d8"
            "057e3443dc5abf"
            "c9986967ee7213a407");
  EXPECT_TRUE(a.verify(sig, reinterpret_cast<const uint8_t*>("abc"), 3));
  EXPECT_FALSE(b.verify(sig, reinterpret_cast<const uint8_t*>("abc"), 3));

  uint8_t ab[SHARED_SECRET_BYTES], ba[SHARED_SECRET_BYTES];
  EXPECT_TRUE(a.calcSharedSecret(ab, b));
  // This overload takes the raw public key and the one above takes an Identity; both have to lead
  // to the same secret.
  EXPECT_TRUE(b.calcSharedSecret(ba, a.pub_key));
  EXPECT_EQ(0, memcmp(ab, ba, sizeof(ab)));
  EXPECT_EQ(toHex(Bytes(ab, ab + 32)), "c65ac017958c388214b062bca5bbf067f4d86831a34b491052e73093da8c741b");

  // An empty slot's all-zero key must not yield a usable secret.
  mesh::Identity empty;
  // ab still holds the real secret from above, so the zeros checked next show that the failing
  // call overwrote it.
  EXPECT_FALSE(a.calcSharedSecret(ab, empty));
  EXPECT_EQ(toHex(Bytes(ab, ab + 32)), std::string(64, '0'));
}

TEST(LocalIdentity, ValidatePrivateKeyRefusesUnclampedAndHighBitScalars) {
  PatternRNG rng(0x00);
  mesh::LocalIdentity id(&rng);
  uint8_t prv[PRIVATE_KEY_BYTES];
  ASSERT_EQ(id.writeTo(prv, sizeof(prv)), 64u);
  // The unaltered key has to pass first, so that each refusal below can be put down to the one bit
  // that was changed.
  ASSERT_TRUE(mesh::LocalIdentity::validatePrivateKey(prv));

  struct Case {
    const char* what;
    int index;
    uint8_t set, clear;
  };
  // The scalar is little-endian: byte 31 holds bits 248 to 255, so mask 0x40 there is bit 254 and
  // 0x80 is bit 255.
  const Case cases[] = {
      {"low bits of byte 0 set", 0, 0x01, 0x00},
      {"bit 254 clear", 31, 0x00, 0x40},
      {"bit 255 set", 31, 0x80, 0x00},
  };
  for (const auto& c : cases) {
    uint8_t bad[PRIVATE_KEY_BYTES];
    memcpy(bad, prv, sizeof(bad));
    bad[c.index] = uint8_t((bad[c.index] | c.set) & ~c.clear);
    EXPECT_FALSE(mesh::LocalIdentity::validatePrivateKey(bad)) << c.what;
  }
}

TEST(LocalIdentity, BufferFormPutsPrivateKeyFirstAndDerivesPublicKey) {
  PatternRNG rng(0x10);
  mesh::LocalIdentity id(&rng);
  // Room decides the form: below 64 nothing is written, from 64 to 95 only the private key, and
  // from 96 the public key follows it.
  EXPECT_EQ(exportKey(id, 63).size(), 0u);
  EXPECT_EQ(exportKey(id, 64).size(), 64u);
  EXPECT_EQ(exportKey(id, 95).size(), 64u);
  Bytes full = exportKey(id, 96);
  ASSERT_EQ(full.size(), 96u);
  EXPECT_EQ(0, memcmp(&full[64], id.pub_key, 32));

  mesh::LocalIdentity from64, from96, untouched;
  EXPECT_TRUE(from64.readFrom(full.data(), 64));
  // Only the 64 private bytes were given, so a match means the public key was computed from them.
  EXPECT_TRUE(from64.matches(id));
  EXPECT_EQ(exportKey(from64, 96), full);
  Bytes other_pub = full;
  other_pub[64] ^= 1;  // a 96-byte import takes the public key as given
  EXPECT_TRUE(from96.readFrom(other_pub.data(), 96));
  EXPECT_EQ(exportKey(from96, 96), other_pub);
  // 80 bytes is neither of the two accepted lengths. The identity must stay all zero, not half
  // filled.
  EXPECT_FALSE(untouched.readFrom(full.data(), 80));
  EXPECT_EQ(exportKey(untouched, 96), Bytes(96, 0));
}

TEST(LocalIdentity, StreamFormPutsPublicKeyFirstAndReportsShortTransfers) {
  PatternRNG rng(0x20);
  mesh::LocalIdentity id(&rng);
  MemStream file;
  ASSERT_TRUE(id.writeTo(file));
  ASSERT_EQ(file.data.size(), 96u);
  EXPECT_EQ(0, memcmp(file.data.data(), id.pub_key, 32));

  MemStream reader(file.data);
  mesh::LocalIdentity loaded;
  EXPECT_TRUE(loaded.readFrom(reader));
  EXPECT_EQ(exportKey(loaded, 96), exportKey(id, 96));

  // One byte short of the full 96, so the public key is complete and the private key is not.
  MemStream short_file(Bytes(file.data.begin(), file.data.begin() + 95));
  EXPECT_FALSE(mesh::LocalIdentity().readFrom(short_file));
  MemStream short_pub(Bytes(file.data.begin(), file.data.begin() + 31));
  EXPECT_FALSE(mesh::Identity().readFrom(short_pub));

  // 50 bytes take the 32-byte public key but not the 64 bytes after it, so the failure comes in
  // the second part of the write.
  MemStream full_disk(50);
  EXPECT_FALSE(id.writeTo(full_disk));
  MemStream tiny_disk(10);
  EXPECT_FALSE(mesh::Identity(id.pub_key).writeTo(tiny_disk));
}

TEST(Identity, HexFormsHashesAndPrinting) {
  const char* hex = "03A107BFF3CE10BE1D70DD18E74BC09967E4D6309BA50D5F1DDC8664125531B8";
  mesh::Identity id(hex);
  EXPECT_EQ(id.pub_key[0], 0x03);
  EXPECT_EQ(id.pub_key[31], 0xB8);
  MemStream printed;
  id.printTo(printed);
  EXPECT_EQ(std::string(printed.data.begin(), printed.data.end()), hex);

  mesh::Identity wrong_length("03A1");
  EXPECT_TRUE(wrong_length.matches(mesh::Identity()));  // all zero, not left uninitialised

  uint8_t hash[3] = {0};
  // Without a length one byte is copied; the return value is the number of bytes copied.
  EXPECT_EQ(id.copyHashTo(hash), 1);
  EXPECT_EQ(hash[0], 0x03);
  EXPECT_EQ(id.copyHashTo(hash, 3), 3);
  EXPECT_TRUE(id.isHashMatch(hash));
  EXPECT_TRUE(id.isHashMatch(hash, 3));
  // Only the third byte now differs, so a two-byte comparison still matches and a three-byte one
  // doesn't.
  hash[2] ^= 1;
  EXPECT_TRUE(id.isHashMatch(hash, 2));
  EXPECT_FALSE(id.isHashMatch(hash, 3));

  PatternRNG rng(0x00);
  mesh::LocalIdentity local(&rng);
  EXPECT_TRUE(local.matches(id.pub_key));
  MemStream both;
  local.printTo(both);
  std::string text(both.data.begin(), both.data.end());
  // rfind with position 0 tests for a prefix. The private key's digits follow it and are not
  // compared.
  EXPECT_EQ(text.rfind(std::string("pub_key: ") + hex + "\r\nprv_key: ", 0), 0u) << text;
}

TEST(Rng, NextIntStaysInRange) {
  class FixedRNG : public mesh::RNG {
   public:
    uint32_t value = 0;
    void random(uint8_t* dest, size_t count) override { memcpy(dest, &value, count < 4 ? count : 4); }
  } rng;
  for (uint32_t v : {0u, 4u, 5u, 0xFFFFFFFFu, 123456789u}) {
    rng.value = v;
    // The upper bound is exclusive: 4 stays 4, 5 wraps to 0, and 0xFFFFFFFF, a multiple of 5, also
    // gives 0.
    EXPECT_EQ(rng.nextInt(0, 5), v % 5);
    EXPECT_LT(rng.nextInt(10, 20), 20u);
  }
}
