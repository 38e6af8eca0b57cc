// Parses arbitrary advert application data. Beyond the sanitizers it checks that the name stays
// terminated, and that what was parsed encodes again and parses back to the same fields (the name
// cut at most to whole characters).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "helpers/AdvertDataHelpers.h"

namespace {

// Aborting, unlike returning an error, makes the fuzzer count the input as a crash and keep it.
void require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_advert_data: %s\n", what);
    abort();
  }
}

void writeSeed(const std::string& dir, const char* name, AdvertDataBuilder builder) {
  uint8_t data[MAX_ADVERT_DATA_BYTES];
  uint8_t len = builder.encodeTo(data);
  std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(data), len);
}

// The four seeds cover a name alone, a location with a negative latitude and a two-byte character,
// both features with a 34-character name, and an empty name.
void writeSeeds(const std::string& dir) {
  writeSeed(dir, "chat", AdvertDataBuilder(ADV_TYPE_CHAT, "Alice"));
  writeSeed(dir, "room_located", AdvertDataBuilder(ADV_TYPE_ROOM, "Hütte 7", -33.865143, 151.209900));
  AdvertDataBuilder features(ADV_TYPE_CHAT, "0123456789012345678901234567890123", 1.5, -2.25);
  features.setFeat1(0x1234);
  features.setFeat2(0xBEEF);
  writeSeed(dir, "features_long_name", features);
  writeSeed(dir, "nameless", AdvertDataBuilder(ADV_TYPE_NONE, ""));
}

double degrees(int32_t micro) { return micro / 1e6; }

}  // namespace

// Seeds are written only when the variable names a directory, which must already exist because the
// file stream does not create it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("OMBRIX_FUZZ_SEED_DIR");
  if (dir != nullptr && *dir) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Clamped before narrowing: a size of 256 would otherwise wrap to a length of 0.
  const uint8_t len = uint8_t(size > 255 ? 255 : size);
  AdvertDataParser parsed(data, len);
  // Checked before validity, so rejected data must leave a terminated name too; the string calls
  // below rely on it.
  require(memchr(parsed.getName(), 0, MAX_ADVERT_DATA_BYTES) != nullptr, "the name lost its terminator");
  if (!parsed.isValid()) return 0;

  // The constructor decides whether a location is encoded, so a parsed one must pick the form with
  // coordinates for the presence check below to hold.
  AdvertDataBuilder builder = parsed.hasLatLon() ? AdvertDataBuilder(parsed.getType(), parsed.getName(),
                                                                     degrees(parsed.getIntLat()),
                                                                     degrees(parsed.getIntLon()))
                                                 : AdvertDataBuilder(parsed.getType(), parsed.getName());
  builder.setFeat1(parsed.getFeat1());
  builder.setFeat2(parsed.getFeat2());
  uint8_t encoded[MAX_ADVERT_DATA_BYTES];
  uint8_t encoded_len = builder.encodeTo(encoded);
  require(encoded_len >= 1 && encoded_len <= MAX_ADVERT_DATA_BYTES, "encoded length");

  AdvertDataParser again(encoded, encoded_len);
  require(again.isValid(), "encoded data does not parse");
  require(again.getType() == parsed.getType(), "type changed");
  require(again.hasLatLon() == parsed.hasLatLon(), "location presence changed");
  // Degrees carry the location through a double: a millionth may be lost to rounding, never more.
  require(std::abs(int64_t(again.getIntLat()) - parsed.getIntLat()) <= 1, "latitude changed");
  // Widening to 64 bits keeps the difference of two extreme 32-bit values from overflowing.
  require(std::abs(int64_t(again.getIntLon()) - parsed.getIntLon()) <= 1, "longitude changed");
  require(again.getFeat1() == parsed.getFeat1() && again.getFeat2() == parsed.getFeat2(), "feature values changed");
  // Encoding may shorten the name, so only the bytes that remain are compared.
  const size_t kept = strlen(again.getName());
  require(strncmp(again.getName(), parsed.getName(), kept) == 0, "the name changed");
  // If "Hütte" were cut after two bytes, kept would be 2 but the valid prefix only 1, since ü
  // takes two bytes.
  require(kept == mesh::validUtf8PrefixLength(parsed.getName(), kept), "the name was cut inside a character");
  return 0;
}
