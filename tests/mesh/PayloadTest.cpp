// Builders of every payload type: limits, layouts, and round trips through a second node.
#include <gtest/gtest.h>

#include "MeshTestKit.h"
#include "Utils.h"

using namespace meshtest;

namespace {

// Checks what node a's payload builders produce: the payload length at and just past each tested
// limit, the exact bytes of several layouts, and null when a request is refused or the pool is
// empty. Nodes a and b are registered with each other as peers, and the secret a holds for b is
// copied out so that tests can encrypt and decrypt with it. A packet taken from a's pool stays
// allocated until it is released, so the limits test passes each result through built(), which
// hands it back. The last test carries one packet to b as a radio frame.
class PayloadTest : public ::testing::Test {
 protected:
  PayloadTest() {
    a.mesh.addPeer(b.mesh.self_id);
    b.mesh.addPeer(a.mesh.self_id);
    memcpy(secret, a.mesh.peers[0].secret, sizeof(secret));
  }
  /// The builder's result, its payload length (or -1 for null); the packet goes back to the pool.
  int built(mesh::Packet* p) {
    // Null becomes -1 because 0 could be a real payload length, so a refusal and an empty payload
    // stay distinguishable.
    if (p == nullptr) return -1;
    int len = p->payload_len;
    // Builders leave the route bits at 0; the send operations fill them in later.
    EXPECT_EQ(p->getRouteType(), 0);
    EXPECT_EQ(p->getPayloadVer(), 0);
    a.mesh.releasePacket(p);
    return len;
  }

  // Declared before the nodes because members are constructed in declaration order and both nodes
  // are given this clock.
  ManualClock clock;
  Node a{clock, 0x31, 1};
  Node b{clock, 0x32, 2};
  uint8_t secret[32];
  uint8_t data[200] = {0};
};

TEST_F(PayloadTest, EveryBuilderKeepsToItsLimits) {
  mesh::GroupChannel ch;
  ch.hash[0] = 0x77;
  memset(ch.secret, 0x5A, 16);
  const mesh::Identity& dest = b.mesh.self_id;
  // Sized for path length byte 0x60: the top two bits (01) mean 2-byte hashes and the low six bits
  // mean 32 of them, so 64 bytes.
  uint8_t path[64] = {0};
  // Encrypted payloads are hash bytes, a 2-byte MAC and ciphertext padded to 16-byte blocks. A
  // datagram of 167 bytes gives 2 + 2 + 176 = 180. An anonymous one carries a 32-byte key: 1 + 32
  // + 2 + 144 = 179. The limit applies to the plaintext length, not the padded one: 168 bytes
  // would also pad to 176, yet are refused.
  struct {
    const char* name;
    mesh::Packet* pkt;
    // A path return encrypts length byte, path, type byte and extra data: 1 + 64 + 1 + 97 = 163,
    // padded to 176, plus 4 is 180. An advert is key 32, timestamp 4, signature 64 and data.
    int payload_len;
  } cases[] = {
      {"datagram 167", a.mesh.createDatagram(PAYLOAD_TEXT, dest, secret, data, 167), 180},
      {"datagram 168", a.mesh.createDatagram(PAYLOAD_TEXT, dest, secret, data, 168), -1},
      {"datagram of ack type", a.mesh.createDatagram(PAYLOAD_ACK, dest, secret, data, 4), -1},
      {"request", a.mesh.createDatagram(PAYLOAD_REQUEST, dest, secret, data, 16), 2 + 2 + 16},
      {"response", a.mesh.createDatagram(PAYLOAD_RESPONSE, dest, secret, data, 17), 2 + 2 + 32},
      {"anon 136", a.mesh.createAnonDatagram(PAYLOAD_ANON_REQUEST, a.mesh.self_id, dest, secret, data, 136),
       179},
      {"anon 137", a.mesh.createAnonDatagram(PAYLOAD_ANON_REQUEST, a.mesh.self_id, dest, secret, data, 137),
       -1},
      {"anon of text type", a.mesh.createAnonDatagram(PAYLOAD_TEXT, a.mesh.self_id, dest, secret, data, 5),
       -1},
      {"group 168", a.mesh.createGroupDatagram(PAYLOAD_GROUP_TEXT, ch, data, 168), 179},
      {"group 169", a.mesh.createGroupDatagram(PAYLOAD_GROUP_DATA, ch, data, 169), -1},
      {"group of raw type", a.mesh.createGroupDatagram(PAYLOAD_RAW, ch, data, 1), -1},
      {"path return, 64-byte path, 97 extra", a.mesh.createPathReturn(dest, secret, path, 0x60, 3, data, 97),
       180},
      {"path return, 64-byte path, 98 extra", a.mesh.createPathReturn(dest, secret, path, 0x60, 3, data, 98),
       -1},
      {"path return, invalid path", a.mesh.createPathReturn(dest, secret, path, 0xC1, 3, data, 1), -1},
      {"advert 32", a.mesh.createAdvert(a.mesh.self_id, data, 32), 132},
      {"advert 33", a.mesh.createAdvert(a.mesh.self_id, data, 33), -1},
      {"ack", a.mesh.createAck(data, 4), 4},
      {"ack 185", a.mesh.createAck(data, 185), -1},
      {"multi-ack 183", a.mesh.createMultiAck(data, 183, 1), 184},
      {"multi-ack 184", a.mesh.createMultiAck(data, 184, 1), -1},
      {"trace", a.mesh.createTrace(1, 2, 3), 9},
      {"raw 184", a.mesh.createRawData(data, 184), 184},
      {"raw 185", a.mesh.createRawData(data, 185), -1},
      {"control 184", a.mesh.createControlData(data, 184), 184},
      {"control 185", a.mesh.createControlData(data, 185), -1},
  };
  // The array holds every packet before the first is released: 12 cases succeed and the pool has
  // 16 packets. More than four further successful cases would run it dry and turn their results
  // into null.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(built(c.pkt), c.payload_len);
  }
  EXPECT_EQ(a.pool.getFreeCount(), 16);  // refusals leave nothing allocated
}

TEST_F(PayloadTest, EveryBuilderReturnsNullOnAnEmptyPool) {
  // Draining the pool first leaves the empty pool as the cause of null, since the arguments below
  // are small enough to pass the builders' length limits.
  std::vector<mesh::Packet*> held;
  while (mesh::Packet* p = a.mesh.obtainNewPacket()) held.push_back(p);
  mesh::GroupChannel ch;
  EXPECT_EQ(a.mesh.createDatagram(PAYLOAD_TEXT, b.mesh.self_id, secret, data, 1), nullptr);
  EXPECT_EQ(a.mesh.createAnonDatagram(PAYLOAD_ANON_REQUEST, a.mesh.self_id, b.mesh.self_id, secret, data, 1),
            nullptr);
  EXPECT_EQ(a.mesh.createGroupDatagram(PAYLOAD_GROUP_TEXT, ch, data, 1), nullptr);
  EXPECT_EQ(a.mesh.createPathReturn(b.mesh.self_id, secret, data, 0, 0, nullptr, 0), nullptr);
  EXPECT_EQ(a.mesh.createAdvert(a.mesh.self_id, data, 0), nullptr);
  EXPECT_EQ(a.mesh.createAck(data, 4), nullptr);
  EXPECT_EQ(a.mesh.createMultiAck(data, 4, 1), nullptr);
  EXPECT_EQ(a.mesh.createTrace(1, 2, 3), nullptr);
  EXPECT_EQ(a.mesh.createRawData(data, 1), nullptr);
  EXPECT_EQ(a.mesh.createControlData(data, 1), nullptr);
  for (auto* p : held) a.mesh.releasePacket(p);
}

TEST_F(PayloadTest, LayoutsOfTheUnencryptedPayloads) {
  const uint8_t ack[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  mesh::Packet* m = a.mesh.createMultiAck(ack, 4, 2);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->getPayloadType(), PAYLOAD_MULTIPART);
  // The first byte holds the copies still to come in its high nibble (2) and the inner type in its
  // low nibble (3, an acknowledgement).
  EXPECT_EQ((Bytes(m->payload, m->payload + m->payload_len)), (Bytes{0x23, 0xDE, 0xAD, 0xBE, 0xEF}));

  mesh::Packet* t = a.mesh.createTrace(0x04030201, 0x08070605, 0x02);
  ASSERT_NE(t, nullptr);
  // Tag and auth code are written little-endian, 4 bytes each, and the flags byte follows, which
  // makes the 9-byte header.
  EXPECT_EQ((Bytes(t->payload, t->payload + t->payload_len)), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 2}));
  a.mesh.releasePacket(m);
  a.mesh.releasePacket(t);
}

TEST_F(PayloadTest, AdvertIsSignedOverKeyTimestampAndData) {
  a.rtc.time = 0x11223344;
  const uint8_t app[3] = {0x81, 'h', 'i'};
  mesh::Packet* adv = a.mesh.createAdvert(a.mesh.self_id, app, 3);
  ASSERT_NE(adv, nullptr);
  EXPECT_EQ(0, memcmp(adv->payload, a.mesh.self_id.pub_key, 32));
  EXPECT_EQ((Bytes(adv->payload + 32, adv->payload + 36)), (Bytes{0x44, 0x33, 0x22, 0x11}));
  // The signature sits at offsets 36 to 99, between the timestamp and the data, so the signed
  // message has to be put together without it: 32 + 4 + 3 = 39 bytes.
  uint8_t message[39];
  memcpy(message, adv->payload, 36);
  memcpy(message + 36, app, 3);
  EXPECT_TRUE(a.mesh.self_id.verify(adv->payload + 36, message, 39));
  a.mesh.releasePacket(adv);
}

TEST_F(PayloadTest, ReturnedPathWithoutExtraCarriesFillerAndDecryptsAtThePeer) {
  a.rng.value = 0xAB;
  const uint8_t path[2] = {0x44, 0x55};
  mesh::Packet* p = a.mesh.createPathReturn(b.mesh.self_id, secret, path, 2, 0, nullptr, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->payload[0], b.mesh.self_id.pub_key[0]);
  EXPECT_EQ(p->payload[1], a.mesh.self_id.pub_key[0]);
  uint8_t plain[64];
  // The two leading hash bytes are not encrypted, so the MAC starts at offset 2. The 8 or more
  // plaintext bytes fill one block, hence 16.
  int len = mesh::Utils::MACThenDecrypt(secret, plain, &p->payload[2], p->payload_len - 2);
  ASSERT_EQ(len, 16);
  // Length byte 2, the two hops, then 0xFF in place of an extra type, followed by random filler,
  // which the fixed generator value makes predictable.
  EXPECT_EQ((Bytes(plain, plain + 8)), (Bytes{0x02, 0x44, 0x55, 0xFF, 0xAB, 0xAB, 0xAB, 0xAB}));

  // The peer learns it: flood it to b, which knows a.
  a.mesh.sendFlood(p);
  // a's loop never runs here, so the packet is still in its outbound queue and can be encoded from
  // there.
  b.radio.queueRx(encode(a.pool.getOutboundByIdx(0)));
  b.mesh.loop();
  ASSERT_EQ(b.mesh.paths.size(), 1u);
  EXPECT_EQ(b.mesh.paths[0].path, (Bytes{0x44, 0x55}));
  EXPECT_EQ(b.mesh.paths[0].extra_type, 0x0F);  // 0xFF cut to its low nibble
}

}  // namespace
