// The fast inversion modulo 2^255 - 19 against plain exponentiation z^(p-2) and against z·(1/z) = 1, on
// edge values, limb boundaries, non-canonical encodings and many random inputs.
#include <Field25519.h>
#include <gtest/gtest.h>

#include <random>

#include "TestSupport.h"

using namespace field25519;
using testsupport::Bytes;
using testsupport::fromHex;
using testsupport::toHex;

namespace {

Bytes encode(const Fe& h) {
  Bytes out(32);
  toBytes(out.data(), h);
  return out;
}

// z^(p-2) by square-and-multiply over the bits of p - 2 = 2^255 - 21.
Fe powPMinus2(const Fe& z) {
  Bytes exponent(32, 0xFF);
  exponent[0] = 0xEB;
  exponent[31] = 0x7F;
  Fe r = {{1, 0, 0, 0, 0}};
  for (int bit = 254; bit >= 0; bit--) {
    r = mul(r, r);
    if ((exponent[bit / 8] >> (bit % 8)) & 1) r = mul(r, z);
  }
  return r;
}

// Checks one input given as 32 bytes (bit 255 ignored): the inverse equals z^(p-2), and z·(1/z) = 1
// unless z = 0 mod p, whose inverse must be 0.
void expectInverse(const Bytes& bytes) {
  SCOPED_TRACE(toHex(bytes));
  const Fe z = fromBytes(bytes.data());
  const Fe inv = invertPublic(z);
  EXPECT_EQ(toHex(encode(inv)), toHex(encode(powPMinus2(z))));
  const bool zero = encode(z) == Bytes(32, 0);
  Bytes one(32, 0);
  if (!zero) one[0] = 1;
  EXPECT_EQ(toHex(encode(mul(z, inv))), toHex(one));
}

Bytes littleEndianHex(const char* hex) {
  Bytes b = fromHex(hex);
  return Bytes(b.rbegin(), b.rend());
}

}  // namespace

TEST(Field25519Invert, EdgeValuesAndNonCanonicalInputs) {
  const char* cases[] = {
      // 0, 1, 2, p - 1, p - 2
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000001",
      "0000000000000000000000000000000000000000000000000000000000000002",
      "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec",
      "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeb",
      // p, p + 1, p + 2, 2^255 - 1: read as 0, 1, 2, 18
      "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed",
      "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffee",
      "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffef",
      "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      // bit 255 is ignored: 2^255 + 1 reads as 1, 2^256 - 1 as 18
      "8000000000000000000000000000000000000000000000000000000000000001",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      // around the 62-bit limb boundaries of the inversion and the 51-bit ones of the limbs
      "0000000000000000000000000000000000000000000000004000000000000000",
      "0000000000000000000000000000000000000000000000003fffffffffffffff",
      "0000000000000000000000000000000000000000000000004000000000000001",
      "0000000000000000000000000000000010000000000000000000000000000000",
      "000000000000000000000000000000000fffffffffffffffffffffffffffffff",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "0000000000000000000000000000000000000000000000000008000000000000",
      "4000000000000000000000000000000000000000000000000000000000000000",
      // (p + 1) / 2 and the square root of -1
      "3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7",
      "2b8324804fc1df0b2b4d00993dfbd7a72f431806ad2fe478c4ee1b274a0ea0b0",
  };
  for (const char* hex : cases) {
    expectInverse(littleEndianHex(hex));
  }
}

TEST(Field25519Invert, AgreesWithExponentiationOnRandomInputs) {
  std::mt19937_64 rng(20261220);
  for (int n = 0; n < 3000; n++) {
    Bytes b(32);
    for (auto& byte : b) byte = uint8_t(rng());
    switch (n % 3) {
      case 1:  // sparse: a few bits set, which makes for long runs of zeros in the divsteps
        b.assign(32, 0);
        for (int k = rng() % 4; k >= 0; k--) b[rng() % 32] |= uint8_t(1u << (rng() % 8));
        break;
      case 2:  // just below p or 2^255
        b.assign(32, 0xFF);
        b[31] = 0x7F;
        b[0] = uint8_t(rng());
        break;
    }
    expectInverse(b);
    if (HasFailure()) break;
  }
}

TEST(Field25519Invert, ProductWithInverseIsOneOnManyRandomInputs) {
  std::mt19937_64 rng(7);
  const Fe one = {{1, 0, 0, 0, 0}};
  for (int n = 0; n < 100000; n++) {
    Fe z;
    for (auto& limb : z.v) limb = rng() & ((uint64_t(1) << 52) - 1);  // limbs as operations leave them
    Bytes expected = encode(z) == Bytes(32, 0) ? Bytes(32, 0) : encode(one);
    ASSERT_EQ(encode(mul(z, invertPublic(z))), expected) << n;
  }
}
