/*
 * Tests the mesh helpers for encryption with a MAC, hashing, hex conversion, splitting text and
 * copying strings into fixed fields. Encryption is compared with recorded vectors and then
 * reversed, while the rejection tests start from a valid packet or MAC and break one condition at
 * a time. Fill patterns such as 0xEE and 'X' mark bytes that must not change, and heap buffers cut
 * to size let the address sanitizer see an overrun. A packet is laid out as two MAC bytes followed
 * by whole 16-byte cipher blocks.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <memory>

#include "TestSupport.h"
#include "Utils.h"
#include "helpers/TxtDataHelpers.h"

using mesh::Utils;
using testsupport::Bytes;
using testsupport::fromHex;
using testsupport::toHex;

namespace {

// The vector is static, so the returned pointer stays valid between calls.
const uint8_t* kSecret() {
  static Bytes secret = fromHex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
  return secret.data();
}

// A correct 2-byte MAC for arbitrary "ciphertext", as an attacker holding the channel key could make.
Bytes withValidMac(const Bytes& ciphertext) {
  // HMAC-SHA256 gives 32 bytes, but only the first two go in front of the ciphertext.
  uint8_t mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, kSecret(), 32);
  crypto_auth_hmacsha256_update(&st, ciphertext.data(), ciphertext.size());
  crypto_auth_hmacsha256_final(&st, mac);
  Bytes out(2 + ciphertext.size());
  memcpy(out.data(), mac, 2);
  memcpy(out.data() + 2, ciphertext.data(), ciphertext.size());
  return out;
}

}  // namespace

TEST(EncryptThenMAC, MatchesRecordedOutputsAndDecryptsBack) {
  auto rows = testsupport::readVectorFile("aes128-hmac.txt");
  // Fixing the row count keeps a shortened fixture from passing with fewer cases.
  ASSERT_EQ(rows.size(), 21u);
  for (const auto& r : rows) {
    Bytes secret = fromHex(r[0]), plain = fromHex(r[1]), expected = fromHex(r[2]);
    SCOPED_TRACE(r[0] + " / " + std::to_string(plain.size()) + " bytes");
    // Rounds up to whole blocks: 17 bytes give 32 / 16 * 16 = 32, 16 stay 16 and 0 stays 0.
    size_t padded = (plain.size() + 15) / 16 * 16;
    // The extra last byte is a guard that must still hold 0xEE after encryption.
    Bytes out(2 + padded + 1, 0xEE);
    int n = Utils::encryptThenMAC(secret.data(), out.data(), plain.data(), int(plain.size()));
    ASSERT_EQ(size_t(n), 2 + padded);
    EXPECT_EQ(out[n], 0xEE);
    out.resize(n);
    EXPECT_EQ(toHex(out), toHex(expected));

    // Exact-size buffers: any read or write past them is caught by the address sanitizer.
    auto src = std::make_unique<uint8_t[]>(expected.size());
    memcpy(src.get(), expected.data(), expected.size());
    auto dest = std::make_unique<uint8_t[]>(padded + 1);
    int m = Utils::MACThenDecrypt(secret.data(), dest.get(), src.get(), int(expected.size()));
    // An empty plaintext encrypts to the MAC alone, and those two bytes decrypt to length 0.
    ASSERT_EQ(size_t(m), plain.size() == 0 ? 0 : padded);
    // Decryption returns whole blocks and not the original length, so the expected text is padded
    // with zeros to m bytes before comparing.
    Bytes decrypted(dest.get(), dest.get() + m), padded_plain = plain;
    padded_plain.resize(m, 0);
    EXPECT_EQ(decrypted, padded_plain);
  }
}

TEST(EncryptThenMAC, OutputLengthsRoundUpToBlocks) {
  uint8_t plain[17] = {0}, out[40];
  EXPECT_EQ(Utils::encryptThenMAC(kSecret(), out, plain, 0), 2);
  EXPECT_EQ(Utils::encryptThenMAC(kSecret(), out, plain, 16), 18);
  EXPECT_EQ(Utils::encryptThenMAC(kSecret(), out, plain, 17), 34);
  // encrypt alone adds no MAC, so its lengths are two less than those above.
  EXPECT_EQ(Utils::encrypt(kSecret(), out, plain, 0), 0);
  EXPECT_EQ(Utils::encrypt(kSecret(), out, plain, 1), 16);
}

TEST(MACThenDecrypt, RejectsShortInputBadMacAndPartialBlocks) {
  // 31 characters, padded to 32 and preceded by the MAC, make the 34 bytes expected below.
  const char* text = "hello there, this is seventeen+";
  uint8_t packet[2 + 32];
  int n = Utils::encryptThenMAC(kSecret(), packet, reinterpret_cast<const uint8_t*>(text), int(strlen(text)));
  ASSERT_EQ(n, 34);
  uint8_t dest[32];
  EXPECT_EQ(Utils::MACThenDecrypt(kSecret(), dest, packet, n), 32);

  // Lengths 0 and 1 cannot hold the MAC, and 2 holds it with no ciphertext behind it.
  for (int len : {0, 1, 2}) EXPECT_EQ(Utils::MACThenDecrypt(kSecret(), dest, packet, len), 0) << len;
  // Flips each of the 16 MAC bits in turn, so a comparison that skipped part of either byte would
  // fail here. Bit 9, for example, is mask 0x02 in byte 1.
  for (int bit = 0; bit < 16; bit++) {
    uint8_t flipped[34];
    memcpy(flipped, packet, sizeof(flipped));
    flipped[bit / 8] ^= uint8_t(1 << (bit % 8));
    EXPECT_EQ(Utils::MACThenDecrypt(kSecret(), dest, flipped, n), 0) << bit;
  }
  // The packet is intact here and only the key differs, so the MAC computed from it no longer
  // matches.
  uint8_t other_secret[32] = {1};
  EXPECT_EQ(Utils::MACThenDecrypt(other_secret, dest, packet, n), 0);
}

TEST(MACThenDecrypt, PartialLastBlockWithValidMacIsRejectedWithoutTouchingDestination) {
  // Lengths a hostile sender could pick, up to the 182 bytes that follow the MAC in a full payload.
  for (size_t cipher_len : {1u, 15u, 17u, 31u, 181u, 182u}) {
    // No length is a multiple of 16: 1 and 15 are less than a block, while 181 and 182 leave 5 and
    // 6 bytes after eleven blocks. The valid MAC ensures that the length is what causes the
    // rejection.
    Bytes ciphertext(cipher_len);
    for (size_t i = 0; i < cipher_len; i++) ciphertext[i] = uint8_t(i * 7 + 1);
    Bytes packet = withValidMac(ciphertext);
    auto src = std::make_unique<uint8_t[]>(packet.size());
    memcpy(src.get(), packet.data(), packet.size());
    auto dest = std::make_unique<uint8_t[]>(cipher_len);
    memset(dest.get(), 0xEE, cipher_len);
    EXPECT_EQ(Utils::MACThenDecrypt(kSecret(), dest.get(), src.get(), int(packet.size())), 0) << cipher_len;
    // The fill survives only if the length is checked before the first block is decrypted; with 17
    // bytes, decrypting the whole block first would already change 16 of them.
    EXPECT_EQ(Bytes(dest.get(), dest.get() + cipher_len), Bytes(cipher_len, 0xEE));
    // decrypt refuses the same lengths on its own, without relying on the caller's MAC check.
    EXPECT_EQ(Utils::decrypt(kSecret(), dest.get(), src.get() + 2, int(cipher_len)), 0);
  }
}

TEST(Sha256, DigestsTruncateAndConcatenateFragments) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  uint8_t full[32], truncated[8], split[32];
  Utils::sha256(full, 32, abc, 3);
  EXPECT_EQ(toHex(Bytes(full, full + 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Utils::sha256(truncated, 8, abc, 3);
  EXPECT_EQ(0, memcmp(truncated, full, 8));
  // Hashing "a" and then "bc" must equal hashing "abc", so the split between fragments leaves no
  // trace in the digest.
  Utils::sha256(split, 32, abc, 1, abc + 1, 2);
  EXPECT_EQ(0, memcmp(split, full, 32));
}

TEST(Hex, ConvertsBothWaysAndRejectsWrongLengths) {
  const uint8_t bytes[] = {0x0A, 0xFF};
  char hex[5];
  Utils::toHex(hex, bytes, 2);
  EXPECT_STREQ(hex, "0AFF");

  uint8_t out[2] = {0x11, 0x22};
  EXPECT_TRUE(Utils::fromHex(out, 2, "0aff"));
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  // One digit too few, one too many and none: the length must be exactly twice the byte count, and
  // a refusal leaves the destination as it was.
  for (const char* wrong : {"0af", "0aff0", ""}) {
    uint8_t kept[2] = {0x11, 0x22};
    EXPECT_FALSE(Utils::fromHex(kept, 2, wrong)) << wrong;
    EXPECT_EQ(kept[0], 0x11);
  }
  // "zz" gives 0x00, and in "1g" the 1 is the high digit and g counts as 0, giving 0x10.
  EXPECT_TRUE(Utils::fromHex(out, 2, "zz1g"));  // non-digits count as 0
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x10);

  EXPECT_TRUE(Utils::isHexChar('a'));
  EXPECT_TRUE(Utils::isHexChar('F'));
  EXPECT_TRUE(Utils::isHexChar('9'));
  EXPECT_FALSE(Utils::isHexChar('g'));
  EXPECT_FALSE(Utils::isHexChar(' '));
}

TEST(ParseTextParts, SplitsInPlaceUpToTheLimit) {
  struct Case {
    const char* text;
    int max_num;
    std::vector<std::string> parts;
  };
  // An empty text has no parts, but an empty stretch between two commas is a part. At the limit
  // the rest is dropped: "a,b,c" with 2 ends in "b", not "b,c".
  const Case cases[] = {
      {"a,b,c", 2, {"a", "b"}}, {"a,b,c", 5, {"a", "b", "c"}}, {"", 3, {}},
      {"abc", 3, {"abc"}},      {"a,,b", 3, {"a", "", "b"}},   {"a,b,c,d", 2, {"a", "b"}},
  };
  for (const auto& c : cases) {
    // Splitting writes into the text, so each literal is first copied to a writable buffer; the
    // parts point into it.
    char buf[32];
    strcpy(buf, c.text);
    const char* parts[8];
    int n = Utils::parseTextParts(buf, parts, c.max_num);
    ASSERT_EQ(n, int(c.parts.size())) << c.text;
    for (int i = 0; i < n; i++) EXPECT_EQ(parts[i], c.parts[i]) << c.text;
  }
  char buf[] = "x y";
  const char* parts[2];
  EXPECT_EQ(Utils::parseTextParts(buf, parts, 2, ' '), 2);
  EXPECT_STREQ(parts[1], "y");
}

TEST(StrHelper, CopiesIntoFixedFields) {
  struct Case {
    const char* src;
    size_t buf_sz;
    const char* expected;
  };
  const Case cases[] = {
      {"hello", 8, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"}, {"hello", 1, ""}, {"", 4, ""}};
  for (const auto& c : cases) {
    // Ten bytes leave room to inspect the byte after the largest field, index 8.
    char a[10], z[10];
    memset(a, 'X', sizeof(a));
    memset(z, 'X', sizeof(z));
    StrHelper::strncpy(a, c.src, c.buf_sz);
    StrHelper::strzcpy(z, c.src, c.buf_sz);
    EXPECT_STREQ(a, c.expected);
    EXPECT_STREQ(z, c.expected);
    EXPECT_EQ(a[c.buf_sz], 'X') << "strncpy wrote past the field";
    EXPECT_EQ(z[c.buf_sz], 'X') << "strzcpy wrote past the field";
    // strzcpy must also zero the rest of the field: for "hello" in 8 bytes, indexes 5 to 7. For
    // strncpy only the terminated text is checked.
    for (size_t i = strlen(c.expected); i < c.buf_sz; i++) EXPECT_EQ(z[i], 0) << i;
  }
  // With size 0 not even a terminator may be written.
  char untouched = 'X';
  StrHelper::strncpy(&untouched, "abc", 0);
  StrHelper::strzcpy(&untouched, "abc", 0);
  EXPECT_EQ(untouched, 'X');
}
