/*
 * Checks the packet's path-length byte, header fields, wire encoding, duplicate-independent hash
 * and transport code. makePacket builds packets with known contents, encode and decodeExact carry
 * them to bytes and back, and hashOf gives the hash as hex for comparison. The path-length byte
 * runs through it all: its top two bits hold the hash size minus one and its low six bits the
 * number of hashes, and together they fix where the payload starts. The hash and the transport
 * code are also recomputed with libsodium, so they are checked against an independent result.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <memory>

#include "Packet.h"
#include "TestSupport.h"

using mesh::Packet;
using testsupport::Bytes;

namespace {

// Builds a version 0 packet with path bytes 0xA0, 0xA1 and so on, and payload bytes that step by 3
// and wrap at 256, so shifted or swapped fields show up in a comparison.
Packet makePacket(uint8_t route, uint8_t type, uint8_t path_len, int payload_len) {
  Packet p;
  p.header = uint8_t(route | (type << PH_TYPE_SHIFT));
  p.path_len = path_len;
  // The second bound keeps the loop inside the path array for encodings that claim more than it
  // holds, such as 0xFF with 252 bytes.
  for (int i = 0; i < Packet::pathByteLen(path_len) && i < MAX_PATH_BYTES; i++) p.path[i] = uint8_t(0xA0 + i);
  p.payload_len = uint16_t(payload_len);
  for (int i = 0; i < payload_len; i++) p.payload[i] = uint8_t(i * 3);
  return p;
}

// The buffer is sized by getRawLength and then cut to what writeTo reports. getRawLength must
// therefore never be smaller than what writeTo writes.
Bytes encode(const Packet& p) {
  Bytes raw(p.getRawLength());
  raw.resize(p.writeTo(raw.data()));
  return raw;
}

// Decodes from a heap buffer of exactly len bytes, so that reading past it trips the sanitizer.
bool decodeExact(Packet& p, const Bytes& raw) {
  // An empty input still gets a one-byte buffer, so readFrom receives a valid pointer along with
  // length 0.
  auto buf = std::make_unique<uint8_t[]>(raw.size() ? raw.size() : 1);
  if (!raw.empty()) memcpy(buf.get(), raw.data(), raw.size());
  // The length is passed as a single byte, so inputs must stay at or below 255 bytes.
  return p.readFrom(buf.get(), uint8_t(raw.size()));
}

std::string hashOf(const Packet& p) {
  uint8_t h[PACKET_HASH_BYTES];
  p.calculatePacketHash(h);
  return testsupport::toHex(Bytes(h, h + PACKET_HASH_BYTES));
}

}  // namespace

TEST(PacketPath, ValidityTable) {
  struct Case {
    uint8_t path_len;
    bool valid;
    int bytes;
  };
  // Bytes are hash size times count: 0x95 is size 3 and count 21, so 63. 0x60 is 2 times 32,
  // exactly the limit of 64, and 0x61 goes over it with 66. Size 4 is refused even with no hashes,
  // as 0xC0 shows. pathByteLen gives the product for invalid encodings too, so it can't stand in
  // for the validity check.
  const Case cases[] = {
      {0x00, true, 0},   {0x3F, true, 63},  {0x95, true, 63}, {0x40, true, 0},  {0x60, true, 64},
      {0x61, false, 66}, {0x96, false, 66}, {0xC0, false, 0}, {0xC1, false, 4}, {0xFF, false, 252},
      {0x80, true, 0},   {0xA0, false, 96}, {0x55, true, 42}, {0x15, true, 21},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Packet::isValidPathLen(c.path_len), c.valid) << int(c.path_len);
    EXPECT_EQ(Packet::pathByteLen(c.path_len), c.bytes) << int(c.path_len);
  }
}

TEST(PacketPath, CopyPathReturnsTheEncodedByteAndRefusesOverlongPaths) {
  // The source covers the largest length a path byte can claim, 4 times 63 or 252 bytes, and the
  // spare byte in dest gives room behind the longest valid path.
  uint8_t src[MAX_PATH_BYTES * 4], dest[MAX_PATH_BYTES + 1];
  for (size_t i = 0; i < sizeof(src); i++) src[i] = uint8_t(i + 1);
  memset(dest, 0, sizeof(dest));
  EXPECT_EQ(Packet::copyPath(dest, src, 0x95), 0x95);
  EXPECT_EQ(0, memcmp(dest, src, 63));
  // The source has no zero among its first 64 bytes, so a zero here means that the copy stopped
  // after 63 bytes.
  EXPECT_EQ(dest[63], 0);
  EXPECT_EQ(Packet::writePath(dest, src, 0x95), 63u);

  memset(dest, 0, sizeof(dest));
  // copyPath hands back the path-length byte even when it copies nothing, so its result doesn't
  // reveal a refusal. writePath returns the number of bytes written, and there 0 does.
  EXPECT_EQ(Packet::copyPath(dest, src, 0x61), 0x61);
  EXPECT_EQ(Packet::writePath(dest, src, 0x61), 0u);
  EXPECT_EQ(Packet::writePath(dest, src, 0xFF), 0u);
  EXPECT_EQ(dest[0], 0);
}

TEST(PacketPath, SettersKeepTheOtherField) {
  Packet p;
  p.setPathHashSizeAndCount(3, 5);
  // Size 3 is stored as 2 in the top bits: (2 << 6) | 5 = 0x85. The path then takes 3 times 5, or
  // 15 bytes.
  EXPECT_EQ(p.path_len, 0x85);
  EXPECT_EQ(p.getPathHashSize(), 3);
  EXPECT_EQ(p.getPathHashCount(), 5);
  EXPECT_EQ(p.getPathByteLen(), 15);
  p.setPathHashCount(7);
  EXPECT_EQ(p.path_len, 0x87);
  // Size 1 is stored as 0, so the old size bits have to be cleared and not merely ORed over.
  p.setPathHashSizeAndCount(1, 63);
  EXPECT_EQ(p.path_len, 0x3F);
}

TEST(PacketHeader, Accessors) {
  Packet p;
  // In bits this is 01 0010 11: version on top, type in the middle four and route in the lowest
  // two.
  p.header = 0x4B;  // version 1, type 2, route 3
  EXPECT_EQ(p.getRouteType(), ROUTE_DIRECT_WITH_CODES);
  EXPECT_EQ(p.getPayloadType(), PAYLOAD_TEXT);
  EXPECT_EQ(p.getPayloadVer(), 1);
  const struct {
    uint8_t route;
    bool flood, direct, codes;
  } routes[] = {{ROUTE_FLOOD_WITH_CODES, true, false, true},
                {ROUTE_FLOOD, true, false, false},
                {ROUTE_DIRECT, false, true, false},
                {ROUTE_DIRECT_WITH_CODES, false, true, true}};
  for (const auto& r : routes) {
    p.header = r.route;
    EXPECT_EQ(p.isRouteFlood(), r.flood);
    EXPECT_EQ(p.isRouteDirect(), r.direct);
    EXPECT_EQ(p.hasTransportCodes(), r.codes);
  }
  EXPECT_FALSE(p.isMarkedDoNotRetransmit());
  p.markDoNotRetransmit();
  EXPECT_TRUE(p.isMarkedDoNotRetransmit());
  // The mark replaces the whole header, so route, type and version can't be read from the packet
  // afterwards.
  EXPECT_EQ(p.header, 0xFF);

  // The SNR is kept in quarter steps: -7.3 times 4 is -29.2, cut to -29, which reads back as
  // -7.25.
  p._snr = int8_t(-7.3f * 4);
  EXPECT_EQ(p._snr, -29);
  EXPECT_FLOAT_EQ(p.getSNR(), -7.25f);
}

TEST(PacketEncoding, RoundTripsWithAndWithoutTransportCodes) {
  Packet with = makePacket(ROUTE_FLOOD_WITH_CODES, PAYLOAD_ADVERT, 0x43, 100);
  with.transport_codes[0] = 0x1234;
  with.transport_codes[1] = 0xBEEF;
  // The copy keeps its transport codes in memory. Only the route in the header decides whether
  // they are written.
  Packet without = with;
  without.header = uint8_t(ROUTE_FLOOD | (PAYLOAD_ADVERT << PH_TYPE_SHIFT));

  Bytes raw_with = encode(with), raw_without = encode(without);
  EXPECT_EQ(int(raw_with.size()), with.getRawLength());
  // Header, two 16-bit codes, path-length byte, three 2-byte hashes and the payload: 112 bytes.
  EXPECT_EQ(raw_with.size(), 1 + 4 + 1 + 6 + 100u);
  EXPECT_EQ(raw_with.size(), raw_without.size() + 4);
  EXPECT_EQ(raw_with[1], 0x34);  // little-endian codes right after the header
  EXPECT_EQ(raw_with[2], 0x12);
  EXPECT_EQ(raw_with[5], 0x43);

  Packet back;
  ASSERT_TRUE(decodeExact(back, raw_with));
  EXPECT_EQ(back.transport_codes[0], 0x1234);
  EXPECT_EQ(back.transport_codes[1], 0xBEEF);
  EXPECT_EQ(encode(back), raw_with);

  Packet back2;
  // Stale codes are planted first, because decoding a packet without codes has to reset them to
  // zero and not leave the old values.
  back2.transport_codes[0] = back2.transport_codes[1] = 0x5555;
  ASSERT_TRUE(decodeExact(back2, raw_without));
  EXPECT_EQ(back2.transport_codes[0], 0);
  EXPECT_EQ(back2.transport_codes[1], 0);
  EXPECT_EQ(encode(back2), raw_without);
}

TEST(PacketEncoding, LargestPacketFitsTheRawLimit) {
  // Every variable part is at its maximum: 1 + 4 + 1 + 64 + 184 = 254 bytes, which still fits the
  // one-byte length that readFrom takes.
  Packet p = makePacket(ROUTE_DIRECT_WITH_CODES, PAYLOAD_RAW, 0x60, MAX_PAYLOAD_BYTES);
  Bytes raw = encode(p);
  EXPECT_EQ(int(raw.size()), MAX_RAW_PACKET_BYTES);
  Packet back;
  EXPECT_TRUE(decodeExact(back, raw));
  EXPECT_EQ(back.payload_len, MAX_PAYLOAD_BYTES);
}

TEST(PacketEncoding, ReadFromRulesForStoredEncodings) {
  Bytes advert = encode(makePacket(ROUTE_FLOOD, PAYLOAD_ADVERT, 0x02, 10));
  Packet p;
  ASSERT_TRUE(decodeExact(p, advert));

  Bytes version1 = advert;
  // 0x40 is the lowest version bit, so the version goes from 0 to 1 while route and type stay the
  // same.
  version1[0] |= 0x40;
  EXPECT_TRUE(decodeExact(p, version1)) << "stored encodings are not version-checked";
  EXPECT_EQ(p.getPayloadVer(), 1);

  struct Case {
    const char* what;
    Bytes raw;
  };
  // Header 0x10 has a route with transport codes and 0x11 one without, so the path-length byte
  // sits at offset 5 or 1. A packet that ends right after its path is refused as well: the payload
  // can't be empty.
  const Case refused[] = {
      {"empty", {}},
      {"header only", {0x11}},
      {"codes cut short", {0x10, 0x01, 0x02, 0x03}},
      {"no path length after codes", {0x10, 0x01, 0x02, 0x03, 0x04}},
      {"ends right after the path", {0x11, 0x02, 0xAA, 0xBB}},
      {"path longer than the data", {0x11, 0x05, 0xAA, 0xBB}},
      {"hash size 4", {0x11, 0xC0, 0x01}},
      {"path over 64 bytes", {0x11, 0x61, 0x01}},
  };
  for (const auto& c : refused) EXPECT_FALSE(decodeExact(p, c.raw)) << c.what;

  Bytes max_payload = {0x11, 0x00};
  max_payload.resize(2 + MAX_PAYLOAD_BYTES, 0x42);
  EXPECT_TRUE(decodeExact(p, max_payload));
  max_payload.push_back(0x42);
  EXPECT_FALSE(decodeExact(p, max_payload)) << "185 payload bytes";
}

TEST(PacketHash, IgnoresRoutePathAndCodesExceptForTraces) {
  Packet base = makePacket(ROUTE_FLOOD, PAYLOAD_TEXT, 0x00, 20);
  // Each copy departs from base in one respect, so an unequal hash points to the field that caused
  // it.
  Packet other_route = base, longer_path = base, with_codes = base, other_payload = base, other_type = base;
  other_route.header = uint8_t(ROUTE_DIRECT | (PAYLOAD_TEXT << PH_TYPE_SHIFT));
  longer_path.path_len = 0x43;
  with_codes.header = uint8_t(ROUTE_FLOOD_WITH_CODES | (PAYLOAD_TEXT << PH_TYPE_SHIFT));
  with_codes.transport_codes[0] = 77;
  // Byte 19 is the last of the 20, which shows that the hash covers the payload to its end.
  other_payload.payload[19] ^= 1;
  other_type.header = uint8_t(ROUTE_FLOOD | (PAYLOAD_RESPONSE << PH_TYPE_SHIFT));

  EXPECT_EQ(hashOf(base), hashOf(other_route));
  EXPECT_EQ(hashOf(base), hashOf(longer_path));
  EXPECT_EQ(hashOf(base), hashOf(with_codes));
  EXPECT_NE(hashOf(base), hashOf(other_payload));
  EXPECT_NE(hashOf(base), hashOf(other_type));

  Packet hop1 = makePacket(ROUTE_DIRECT, PAYLOAD_TRACE, 0x01, 12), hop2 = hop1;
  // For a trace the path length enters the hash, so the same trace hashes differently as its path
  // grows. The route is still left out, as the next comparison shows.
  hop2.path_len = 0x02;
  EXPECT_NE(hashOf(hop1), hashOf(hop2));
  Packet hop1_other_route = hop1;
  hop1_other_route.header = uint8_t(ROUTE_FLOOD | (PAYLOAD_TRACE << PH_TYPE_SHIFT));
  EXPECT_EQ(hashOf(hop1), hashOf(hop1_other_route));

  // Type byte, then for traces the path length as two little-endian bytes, then the payload.
  uint8_t expected[32];
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  const uint8_t prefix[] = {PAYLOAD_TRACE, 0x02, 0x00};
  crypto_hash_sha256_update(&st, prefix, sizeof(prefix));
  crypto_hash_sha256_update(&st, hop2.payload, hop2.payload_len);
  crypto_hash_sha256_final(&st, expected);
  // The packet hash is the start of the SHA-256 digest, cut to PACKET_HASH_BYTES.
  EXPECT_EQ(hashOf(hop2), testsupport::toHex(Bytes(expected, expected + PACKET_HASH_BYTES)));
}

TEST(TransportKey, CodeIsTruncatedHmacAndNeverZeroOrAllOnes) {
  TransportKey key;
  for (int i = 0; i < TRANSPORT_KEY_BYTES; i++) key.key[i] = uint8_t(0x30 + i);
  EXPECT_FALSE(key.isNull());
  TransportKey none{};
  EXPECT_TRUE(none.isNull());

  // Search payloads whose raw MAC starts with 0000 or FFFF (about one in 65,536 each).
  Packet p = makePacket(ROUTE_FLOOD, PAYLOAD_GROUP_TEXT, 0, 4);
  bool saw_zero = false, saw_ones = false;
  // Two million tries give about 30 expected hits for each value, so missing one is very unlikely.
  // The loop ends as soon as both have been seen.
  for (uint32_t n = 0; n < 2000000 && !(saw_zero && saw_ones); n++) {
    // The counter itself is the four-byte payload, so each round authenticates a different
    // message.
    memcpy(p.payload, &n, 4);
    uint8_t mac[32];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.key, sizeof(key.key));
    const uint8_t type = PAYLOAD_GROUP_TEXT;
    // The MAC covers the type byte and then the payload. Route and path stay out of it.
    crypto_auth_hmacsha256_update(&st, &type, 1);
    crypto_auth_hmacsha256_update(&st, p.payload, p.payload_len);
    crypto_auth_hmacsha256_final(&st, mac);
    // The code is the first two MAC bytes, low byte first: 0x34 0x12 gives 0x1234.
    uint16_t raw = uint16_t(mac[0] | (mac[1] << 8));
    uint16_t code = key.calcTransportCode(&p);
    if (raw == 0x0000) {
      // The two reserved values move to their nearest neighbour: 0x0000 becomes 0x0001 and 0xFFFF
      // becomes 0xFFFE.
      EXPECT_EQ(code, 0x0001);
      saw_zero = true;
    } else if (raw == 0xFFFF) {
      EXPECT_EQ(code, 0xFFFE);
      saw_ones = true;
    } else if (n < 1000) {
      // Ordinary codes must equal the raw value; the first thousand payloads serve as the sample.
      ASSERT_EQ(code, raw);
    }
  }
  // Without these two checks, a search that met neither value would pass without having tested the
  // replacement.
  EXPECT_TRUE(saw_zero);
  EXPECT_TRUE(saw_ones);
}
