// Radio-frame decoding: every rule, and never a read past the frame (frames live in exact-size heap
// buffers so that AddressSanitizer catches any over-read).
#include <gtest/gtest.h>

#include <memory>

#include "MeshTestKit.h"

using namespace meshtest;

namespace {

// Gives hand-built frames to tryParsePacket and checks the verdict and the fields it leaves in the
// packet. One test walks a table of boundary cases, one decodes twice into the same packet to
// expose leftovers, and one sends a packet through the encoder and back. They share the fixture's
// decode, which copies the frame to the heap before parsing.
struct DecodeCase {
  const char* name;
  Bytes frame;
  bool accepted;
  int payload_len;  // when accepted
};

Bytes frameOf(std::initializer_list<uint8_t> head, size_t filler) {
  Bytes b(head);
  for (size_t i = 0; i < filler; i++) b.push_back((uint8_t)(0xA0 + i));
  return b;
}

class DecodeTest : public ::testing::Test {
 protected:
  bool decode(const Bytes& frame, mesh::Packet& pkt) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size() ? frame.size() : 1]);
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!frame.empty()) memcpy(exact.get(), frame.data(), frame.size());
    return node.mesh.tryParsePacket(&pkt, exact.get(), (int)frame.size());
  }
  // Declared before the node, so that it is built first and outlives it.
  ManualClock clock;
  Node node{clock, 0x11};
};

TEST_F(DecodeTest, FollowsEveryRuleWithoutReadingPastTheFrame) {
  // The top two bits of the path byte are the hash size less one, the low six the count. 0x95 is
  // size 3 and count 21, so 63 path bytes, and 64 filler bytes leave a payload of 1. 0x61 is size
  // 2 and count 33, so 66 bytes.
  const DecodeCase cases[] = {
      {"empty frame", {}, false, 0},
      {"version bits set", frameOf({0x45, 0x00}, 4), false, 0},
      {"codes route, frame ends inside the codes", {0x10, 1, 2, 3}, false, 0},
      {"codes route, no path length byte", {0x10, 1, 2, 3, 4}, false, 0},
      {"codes route, ends after the path", {0x10, 1, 2, 3, 4, 0x00}, true, 0},
      {"flood, header only", {0x11}, false, 0},
      {"flood, ends right after the path", {0x11, 0x02, 0xAA, 0xBB}, true, 0},
      {"hash size 4 with no hashes", frameOf({0x11, 0xC0}, 4), false, 0},
      {"66-byte path", frameOf({0x11, 0x61}, 100), false, 0},
      {"path longer than the frame", frameOf({0x12, 0x05}, 3), false, 0},
      {"63 one-byte hashes", frameOf({0x11, 0x3F}, 63 + 5), true, 5},
      {"21 three-byte hashes", frameOf({0x11, 0x95}, 63 + 1), true, 1},
      {"184 payload bytes", frameOf({0x12, 0x00}, 184), true, 184},
      {"185 payload bytes", frameOf({0x12, 0x00}, 185), false, 0},
      {"codes route with 184 payload bytes", frameOf({0x13, 9, 9, 9, 9, 0x00}, 184), true, 184},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mesh::Packet pkt;
    // A wrong verdict ends the test here, before a payload length that would mean nothing is
    // compared.
    ASSERT_EQ(decode(c.frame, pkt), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(pkt.payload_len, c.payload_len);
    }
  }
}

TEST_F(DecodeTest, TransportCodesAreReadOnlyForRoutesThatCarryThem) {
  mesh::Packet pkt;
  pkt.transport_codes[0] = pkt.transport_codes[1] = 0x5555;  // stale contents of a pooled packet
  ASSERT_TRUE(decode({0x11, 0x01, 0x42, 0xDE, 0xAD}, pkt));
  EXPECT_EQ(pkt.transport_codes[0], 0);
  EXPECT_EQ(pkt.transport_codes[1], 0);
  EXPECT_EQ(pkt.getPathHashCount(), 1);
  EXPECT_EQ(pkt.path[0], 0x42);
  EXPECT_EQ(pkt.payload_len, 2);

  // Each code is sent low byte first: 0x34, 0x12 reads as 0x1234. The 0x00 after the codes is an
  // empty path, leaving one payload byte.
  ASSERT_TRUE(decode({0x10, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01}, pkt));
  EXPECT_EQ(pkt.transport_codes[0], 0x1234);
  EXPECT_EQ(pkt.transport_codes[1], 0x5678);
  EXPECT_EQ(pkt.payload_len, 1);
}

TEST_F(DecodeTest, EncodingThenDecodingGivesTheSamePacket) {
  mesh::Packet* pkt = node.mesh.createRawData((const uint8_t*)"hello", 5);
  ASSERT_NE(pkt, nullptr);
  // Replaces only the two route bits and keeps the payload type set by createRawData.
  pkt->header = (uint8_t)((pkt->header & ~0x03) | ROUTE_DIRECT_WITH_CODES);
  pkt->transport_codes[0] = 0xBEEF;
  pkt->transport_codes[1] = 0x0001;
  pkt->setPathHashSizeAndCount(2, 3);
  for (int i = 0; i < 6; i++) pkt->path[i] = (uint8_t)i;
  Bytes frame = encode(pkt);

  mesh::Packet back;
  ASSERT_TRUE(decode(frame, back));
  EXPECT_EQ(back.header, pkt->header);
  EXPECT_EQ(back.path_len, pkt->path_len);
  EXPECT_EQ(back.transport_codes[0], 0xBEEF);
  EXPECT_EQ(back.transport_codes[1], 0x0001);
  EXPECT_EQ(0, memcmp(back.path, pkt->path, 6));
  EXPECT_EQ(0, memcmp(back.payload, "hello", 5));
  node.mesh.releasePacket(pkt);
}

}  // namespace
