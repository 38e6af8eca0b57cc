// The Ed25519 adapters against recorded outputs that peers depend on, RFC 8032, and the cases where
// verification and key exchange are deliberately stricter.
#include <Ed25519.h>
#include <ed25519_keys.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "Identity.h"
#include "TestSupport.h"

using testsupport::Bytes;
using testsupport::fromHex;
using testsupport::toHex;

namespace {

struct ExpandedVector {
  Bytes seed, prv, pub, msg, sig, peer_prv, peer_pub, secret;
};

std::vector<ExpandedVector> loadExpandedVectors() {
  std::vector<ExpandedVector> out;
  for (const auto& f : testsupport::readVectorFile("ed25519-expanded.txt")) {
    EXPECT_EQ(f.size(), 8u);
    out.push_back({fromHex(f[0]), fromHex(f[1]), fromHex(f[2]), fromHex(f[3]), fromHex(f[4]), fromHex(f[5]),
                   fromHex(f[6]), fromHex(f[7])});
  }
  return out;
}

Bytes secretBetween(const Bytes& peer_pub, const Bytes& prv, int* rc = nullptr) {
  Bytes secret(32, 0xAA);
  int r = ed25519_key_exchange(secret.data(), peer_pub.data(), prv.data());
  if (rc) *rc = r;
  return secret;
}

}  // namespace

TEST(Ed25519Vectors, KeypairSignatureAndSecretMatchByteForByte) {
  auto vectors = loadExpandedVectors();
  ASSERT_EQ(vectors.size(), 42u);
  for (size_t i = 0; i < vectors.size(); i++) {
    const auto& v = vectors[i];
    SCOPED_TRACE("vector " + std::to_string(i + 1));
    Bytes pub(32), prv(64), sig(64), derived(32);
    ed25519_create_keypair(pub.data(), prv.data(), v.seed.data());
    EXPECT_EQ(toHex(prv), toHex(v.prv));
    EXPECT_EQ(toHex(pub), toHex(v.pub));
    ed25519_derive_pub(derived.data(), v.prv.data());
    EXPECT_EQ(toHex(derived), toHex(v.pub));

    ed25519_sign(sig.data(), v.msg.data(), v.msg.size(), v.pub.data(), v.prv.data());
    EXPECT_EQ(toHex(sig), toHex(v.sig));
    EXPECT_TRUE(Ed25519::verify(v.sig.data(), v.pub.data(), v.msg.data(), v.msg.size()));

    int rc = -1;
    EXPECT_EQ(toHex(secretBetween(v.peer_pub, v.prv, &rc)), toHex(v.secret));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(toHex(secretBetween(v.pub, v.peer_prv)), toHex(v.secret));
  }
}

TEST(Ed25519Vectors, ValidatePrivateKeyRefusesExactlyThePublicKeysStartingWith00OrFF) {
  int refused = 0;
  for (const auto& v : loadExpandedVectors()) {
    bool expected = v.pub[0] != 0x00 && v.pub[0] != 0xFF;
    EXPECT_EQ(mesh::LocalIdentity::validatePrivateKey(v.prv.data()), expected) << toHex(v.pub);
    refused += expected ? 0 : 1;
  }
  EXPECT_EQ(refused, 3);  // vectors 29, 41 and 42
}

TEST(Ed25519Rfc8032, SeedVectorsOneToThree) {
  struct Case {
    const char *seed, *pub, *msg, *sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "-",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0595bbe24"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eaeb4302aee"
       "b00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c1"
       "5e9716ed28d"
       "c027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    Bytes pub(32), prv(64), sig(64), msg = fromHex(c.msg);
    ed25519_create_keypair(pub.data(), prv.data(), fromHex(c.seed).data());
    EXPECT_EQ(toHex(pub), c.pub);
    ed25519_sign(sig.data(), msg.data(), msg.size(), pub.data(), prv.data());
    EXPECT_EQ(toHex(sig), c.sig);
  }
}

TEST(Ed25519KeyExchange, WorkedExampleTorsionZeroAndOffCurveKeys) {
  Bytes seed(32), peer_seed(32);
  for (int i = 0; i < 32; i++) {
    seed[i] = uint8_t(i);
    peer_seed[i] = uint8_t(0x40 + i);
  }
  Bytes pub(32), prv(64), peer_pub(32), peer_prv(64);
  ed25519_create_keypair(pub.data(), prv.data(), seed.data());
  ed25519_create_keypair(peer_pub.data(), peer_prv.data(), peer_seed.data());
  ASSERT_EQ(toHex(peer_pub), "2543b92ff1095511476adc8369db6ddc933665a11978dda1404ee1066ca9559d");

  const char* expected = "c65ac017958c388214b062bca5bbf067f4d86831a34b491052e73093da8c741b";
  EXPECT_EQ(toHex(secretBetween(peer_pub, prv)), expected);

  // A genuine key plus a point of order 8 still reaches the same secret (the torsion is cleared by the
  // scalar's cofactor bits); libsodium's converter would refuse this key and cut the peer off.
  int rc = -1;
  EXPECT_EQ(toHex(secretBetween(fromHex("744241bf4b414b801e330965bf412369e230dde8a712af1528d76f6d8f638e15"),
                                prv, &rc)),
            expected);
  EXPECT_EQ(rc, 0);

  // Small-order peer keys give a secret everyone knows: zeros, reported as a failure. y = 1 (also
  // encoded as p + 1) leaves 1 - y = 0 to invert, which gives u = 0; so does y = -1.
  Bytes zero_key(32, 0), identity_point(32, 0);
  identity_point[0] = 0x01;
  Bytes identity_p_plus_1(32, 0xFF), order_two_point(32, 0xFF);
  identity_p_plus_1[0] = 0xEE;
  identity_p_plus_1[31] = 0x7F;
  order_two_point[0] = 0xEC;  // y = p - 1
  order_two_point[31] = 0x7F;
  for (const Bytes& small : {zero_key, identity_point, identity_p_plus_1, order_two_point}) {
    SCOPED_TRACE(toHex(small));
    EXPECT_EQ(toHex(secretBetween(small, prv, &rc)), std::string(64, '0'));
    EXPECT_EQ(rc, -1);
  }

  // Off-curve keys keep working as before: harmless bytes nobody else can reproduce.
  Bytes off_curve(32, 0);
  off_curve[0] = 0x02;
  EXPECT_EQ(toHex(secretBetween(off_curve, prv, &rc)),
            "b2e9e5c73ad816505715f436c2933b52778d59f1acd27957fa88da3bcf7b7f6e");
  EXPECT_EQ(rc, 0);
}

// On clean keys, which libsodium's converter accepts, both routes must reach the same secret.
TEST(Ed25519KeyExchange, AgreesWithLibsodiumConversionOnGenuineKeys) {
  auto v = loadExpandedVectors().front();
  uint8_t scalar[32];
  memcpy(scalar, v.prv.data(), 32);
  for (int n = 0; n < 200; n++) {
    Bytes seed(32), pub(32), prv(64), u(32), expected(32);
    for (int i = 0; i < 32; i++) seed[i] = uint8_t(n * 31 + i * 7);
    ed25519_create_keypair(pub.data(), prv.data(), seed.data());
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(u.data(), pub.data()), 0);
    ASSERT_EQ(crypto_scalarmult(expected.data(), scalar, u.data()), 0);
    EXPECT_EQ(toHex(secretBetween(pub, v.prv)), toHex(expected)) << toHex(pub);
  }
}

TEST(Ed25519KeyExchange, NonCanonicalYAndSignBitAreReducedNotRefused) {
  auto v = loadExpandedVectors().front();
  // The sign bit of the Edwards encoding plays no part in u = (1 + y) / (1 - y).
  Bytes flipped = v.peer_pub;
  flipped[31] ^= 0x80;
  EXPECT_EQ(toHex(secretBetween(flipped, v.prv)), toHex(v.secret));
  // y = p + 2 reads as y = 2.
  Bytes y2(32, 0), y_p2(32, 0xFF);
  y2[0] = 0x02;
  y_p2[0] = 0xEF;  // p + 2 = 2^255 - 17
  y_p2[31] = 0x7F;
  EXPECT_EQ(toHex(secretBetween(y_p2, v.prv)), toHex(secretBetween(y2, v.prv)));
}

TEST(Ed25519Verify, RefusesReencodedAndForgeableSignatures) {
  auto v = loadExpandedVectors()[1];
  ASSERT_TRUE(Ed25519::verify(v.sig.data(), v.pub.data(), v.msg.data(), v.msg.size()));

  // S + L: the same signature in another encoding.
  static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  Bytes plus_l = v.sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; i++) {
    carry += plus_l[32 + i] + L[i];
    plus_l[32 + i] = uint8_t(carry);
    carry >>= 8;
  }
  EXPECT_FALSE(Ed25519::verify(plus_l.data(), v.pub.data(), v.msg.data(), v.msg.size()));

  Bytes high_bit = v.sig;
  high_bit[63] |= 0x80;
  EXPECT_FALSE(Ed25519::verify(high_bit.data(), v.pub.data(), v.msg.data(), v.msg.size()));

  // R = neutral point, S = 0 would "verify" under a small-order key for many messages.
  Bytes neutral_sig(64, 0), identity_key(32, 0), zero_key(32, 0);
  neutral_sig[0] = 0x01;
  identity_key[0] = 0x01;
  for (const Bytes& key : {identity_key, zero_key}) {
    EXPECT_FALSE(Ed25519::verify(neutral_sig.data(), key.data(), v.msg.data(), v.msg.size()));
  }
  EXPECT_FALSE(Ed25519::verify(neutral_sig.data(), v.pub.data(), v.msg.data(), v.msg.size()));

  Bytes tampered = v.msg;
  tampered.push_back(0);
  EXPECT_FALSE(Ed25519::verify(v.sig.data(), v.pub.data(), tampered.data(), tampered.size()));
}
