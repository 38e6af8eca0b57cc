/*
 * Checks the application data of an advert in both directions, from builder to bytes and from
 * bytes to parser, and the UTF-8 cut that keeps a name within its room. The bytes are a flags byte
 * with the type in its low four bits, then the optional location, feature values and name, in that
 * order. Most builder tests go through encode, which also looks for writes beyond the maximum
 * size.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "helpers/AdvertDataHelpers.h"

namespace {

// The buffer has spare bytes filled with 0xEE, so an overrun changes the first byte after the
// maximum and fails the check.
std::vector<uint8_t> encode(const AdvertDataBuilder& b) {
  uint8_t buf[MAX_ADVERT_DATA_BYTES + 8];
  memset(buf, 0xEE, sizeof(buf));
  uint8_t n = b.encodeTo(buf);
  EXPECT_EQ(buf[MAX_ADVERT_DATA_BYTES], 0xEE) << "wrote past the application data";
  return std::vector<uint8_t>(buf, buf + n);
}

}  // namespace

TEST(AdvertData, EncodesLocationAndNameVector) {
  auto out = encode(AdvertDataBuilder(ADV_TYPE_CHAT, "Node A", 37.7749, -122.4194));
  // 0x91 is type 1 with the location bit 0x10 and the name bit 0x80. Coordinates are millionths of
  // a degree, low byte first: 37774900 is 0x02406634, hence 34 66 40 02.
  std::vector<uint8_t> expected = {0x91, 0x34, 0x66, 0x40, 0x02, 0x38, 0x07, 0xB4,
                                   0xF8, 0x4E, 0x6F, 0x64, 0x65, 0x20, 0x41};
  EXPECT_EQ(out, expected);
}

// Of 32 bytes, the flags take 1 and a location 8, leaving 31 or 23 for the name. After 30 letters
// a 2-byte character no longer fits and is dropped whole, giving 31 bytes in total. A name with no
// valid start is left out together with its flag bit.
TEST(AdvertData, NameIsCutToWhatFits) {
  std::string forty(40, 'x');
  struct Case {
    const char* what;
    std::string name;
    bool with_loc;
    size_t expected_len;
    uint8_t expected_flags;
  } cases[] = {
      {"name only", "Bob", false, 4, 0x81},
      {"40 chars, no location", forty, false, 32, 0x81},
      {"40 chars, location", forty, true, 32, 0x91},
      {"30 chars then a 2-byte char", std::string(30, 'a') + "\xC3\xA9", false, 31, 0x81},
      {"bad first byte",
       "\xFF"
       "abc",
       false, 1, 0x01},
      {"bad first byte, location",
       "\xFF"
       "abc",
       true, 9, 0x11},
      {"empty name", "", false, 1, 0x01},
  };
  for (const auto& c : cases) {
    auto out = c.with_loc ? encode(AdvertDataBuilder(ADV_TYPE_CHAT, c.name.c_str(), 1.0, 2.0))
                          : encode(AdvertDataBuilder(ADV_TYPE_CHAT, c.name.c_str()));
    EXPECT_EQ(out.size(), c.expected_len) << c.what;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], c.expected_flags) << c.what;
  }
  EXPECT_EQ(encode(AdvertDataBuilder(ADV_TYPE_CHAT, nullptr)).size(), 1u);
}

TEST(AdvertData, LocationTruncatesTowardZeroAndSaturates) {
  auto lat_of = [](double lat) {
    // The 10 bytes are the flags, two 4-byte coordinates and the one-letter name.
    AdvertDataParser p(encode(AdvertDataBuilder(ADV_TYPE_CHAT, "n", lat, 0.0)).data(), 10);
    return p.getIntLat();
  };
  EXPECT_EQ(lat_of(0.0000009), 0);
  // Rounding down would give -1 here.
  EXPECT_EQ(lat_of(-0.0000009), 0);
  EXPECT_EQ(lat_of(-90.0), -90000000);
  auto out = encode(AdvertDataBuilder(ADV_TYPE_CHAT, nullptr, -90.0, 0.0));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.begin() + 5),
            (std::vector<uint8_t>{0x80, 0xB5, 0xA2, 0xFA}));
  // Out of range values from a hand-edited setting must not overflow.
  EXPECT_EQ(lat_of(1e12), INT32_MAX);
  EXPECT_EQ(lat_of(-1e12), INT32_MIN);
}

TEST(AdvertData, FeatureValuesRoundTripAndStepToName) {
  AdvertDataBuilder b(3, "room", 10.5, -20.25);
  b.setFeat1(0x1234);
  b.setFeat2(0xABCD);
  auto out = encode(b);
  // Flags 1, location 8 and two features of 2 bytes make 13; the name adds 4.
  ASSERT_EQ(out.size(), 13u + 4);
  EXPECT_EQ(out[0], 0xF3);
  AdvertDataParser p(out.data(), uint8_t(out.size()));
  EXPECT_TRUE(p.isValid());
  EXPECT_EQ(p.getType(), 3);
  EXPECT_TRUE(p.hasLatLon());
  EXPECT_EQ(p.getIntLat(), 10500000);
  EXPECT_EQ(p.getIntLon(), -20250000);
  EXPECT_EQ(p.getFeat1(), 0x1234);
  EXPECT_EQ(p.getFeat2(), 0xABCD);
  EXPECT_STREQ(p.getName(), "room");
}

TEST(AdvertData, ParserRejectsShortDataAndKeepsNameBounded) {
  // The flags announce a location of 8 bytes, but only 4 follow.
  const uint8_t loc_only[] = {0x10, 1, 2, 3, 4};
  AdvertDataParser short_loc(loc_only, sizeof(loc_only));
  EXPECT_FALSE(short_loc.isValid());
  EXPECT_EQ(short_loc.getIntLat(), 0);

  // A name bit with no name bytes after it is still valid data.
  const uint8_t flag_only[] = {0x81};
  AdvertDataParser empty_name(flag_only, 1);
  EXPECT_TRUE(empty_name.isValid());
  EXPECT_FALSE(empty_name.hasName());
  EXPECT_EQ(empty_name.getType(), 1);

  AdvertDataParser nothing(flag_only, 0);
  EXPECT_FALSE(nothing.isValid());

  // 31 name bytes with a NUL in the middle, and a claimed length above the maximum.
  uint8_t full[40];
  memset(full, 'z', sizeof(full));
  full[0] = 0x83;
  AdvertDataParser p(full, sizeof(full));
  EXPECT_TRUE(p.isValid());
  EXPECT_EQ(p.getType(), 3);
  EXPECT_EQ(strlen(p.getName()), 31u);
  // The name starts at index 1, so a NUL at index 5 leaves four letters.
  full[5] = 0;
  AdvertDataParser cut(full, 32);
  EXPECT_STREQ(cut.getName(), "zzzz");
}

// A character counts only if it is well formed and fits the budget whole. The refused sequences
// are a surrogate, a value above U+10FFFF, two overlong forms, a truncated character and a stray
// continuation byte; text before them still counts, so "x" followed by 0x80 gives 1.
TEST(AdvertData, Utf8PrefixLength) {
  struct Case {
    const char* text;
    size_t budget;
    size_t expected;
  } cases[] = {
      {"a\xC3\xA9", 2, 1},
      {"a\xC3\xA9", 3, 3},
      {"\xED\xA0\x80", 10, 0},
      {"\xF4\x90\x80\x80", 10, 0},
      {"\xE0\x80\x80", 10, 0},
      {"\xC0\xAF", 10, 0},
      {"\xF0\x9F\x98\x80!", 10, 5},
      {"\xF0\x9F\x98\x80", 3, 0},
      {"ab\xC3", 10, 2},
      {"\xE2\x82\xAC\xED\x9F\xBF", 10, 6},
      {"x\x80y", 10, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mesh::validUtf8PrefixLength(c.text, c.budget), c.expected) << c.text;
  }
  EXPECT_EQ(mesh::validUtf8PrefixLength(nullptr, 10), 0u);
}
