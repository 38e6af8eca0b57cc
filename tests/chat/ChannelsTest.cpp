/*
 * Tests the group channels of a chat node: decoding key texts, the slot table, lookup by hash, the
 * checks on received plaintext, and delivery between nodes. Lookup goes by a hash of a single
 * byte, so different keys can share one; a colliding pair is therefore built and used both for the
 * table search and on the network. Tests on the fixture call one node directly, while the last
 * test sends between several nodes and lets the network run before it looks at what each has
 * received.
 */
#include <gtest/gtest.h>

#include "ChatHarness.h"
#include "Utils.h"

using namespace chat_test;

namespace {

// 16 bytes 00..0F and 32 bytes 00..1F in base64.
const char* KEY16 = "AAECAwQFBgcICQoLDA0ODw==";
const char* KEY32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Asks for a digest of one byte, the size of a channel's hash. The length matters: the same key
// hashed over 16 or 32 bytes is a different input.
uint8_t hashOf(const uint8_t* key, int len) {
  uint8_t h;
  mesh::Utils::sha256(&h, 1, key, len);
  return h;
}

/// Two distinct 16-byte keys whose one-byte hashes collide.
std::pair<ChannelDetails, ChannelDetails> collidingChannels() {
  // One byte has 256 values, so a repeat turns up by the 257th key at the latest and the loop
  // ends.
  SeededRNG rng(77);
  std::map<uint8_t, ChannelDetails> by_hash;
  while (true) {
    ChannelDetails ch;
    rng.random(ch.channel.secret, 16);
    uint8_t h = hashOf(ch.channel.secret, 16);
    ch.channel.hash[0] = h;
    auto it = by_hash.find(h);
    // The earlier key comes first in the pair.
    if (it != by_hash.end()) return {it->second, ch};
    by_hash[h] = ch;
  }
}

class Channels : public ::testing::Test {
 protected:
  Network net;
  // Must be declared after net, which its initializer uses.
  TestChatNode& a = net.add();
};

}  // namespace

TEST_F(Channels, KeyTextsDecodeToSixteenOrThirtyTwoBytes) {
  uint8_t k32[32];
  // The first 16 of these bytes are also the expected 16-byte key, so one array serves both
  // lengths.
  for (int i = 0; i < 32; i++) k32[i] = uint8_t(i);
  struct Case {
    std::string text;
    int key_len;  // 0: refused
  } cases[] = {
      {KEY16, 16},
      {"AAECAwQFBgcICQoLDA0ODw", 16},
      {KEY32, 32},
      {std::string(KEY32).substr(0, 43), 32},
      {"AAECAwQFBgcICQoLDA0ODw hello", 16},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX", 0},  // 24 bytes
      {std::string(64, 'A'), 0},                // 48 bytes
      {"", 0},
  };
  for (const auto& c : cases) {
    // A new node for each case, so that a refused key can be checked against a slot 0 that nothing
    // has filled.
    Network n;
    TestChatNode& node = n.add();
    ChannelDetails* ch = node.addChannel("chan", c.text.c_str());
    if (c.key_len == 0) {
      EXPECT_EQ(ch, nullptr) << c.text;
      ChannelDetails slot0;
      node.getChannel(0, slot0);
      // A refused key must leave the slot with the secret of a default ChannelDetails.
      EXPECT_EQ(hashOf(slot0.channel.secret, 32), hashOf(ChannelDetails().channel.secret, 32));
      continue;
    }
    ASSERT_NE(ch, nullptr) << c.text;
    EXPECT_EQ(memcmp(ch->channel.secret, k32, size_t(c.key_len)), 0) << c.text;
    // The rest of the secret after a 16-byte key must be zero.
    for (int i = c.key_len; i < 32; i++) EXPECT_EQ(ch->channel.secret[i], 0);
    EXPECT_EQ(ch->channel.hash[0], hashOf(k32, c.key_len)) << c.text;
  }
}

TEST_F(Channels, TableBoundsAndHashRules) {
  // The same name and key may be added repeatedly; each call takes another slot until none is
  // left.
  for (int i = 0; i < MAX_GROUP_CHANNELS; i++) ASSERT_NE(a.addChannel("c", KEY16), nullptr);
  EXPECT_EQ(a.addChannel("c", KEY16), nullptr) << "table full";

  ChannelDetails d;
  EXPECT_FALSE(a.getChannel(40, d));
  EXPECT_FALSE(a.getChannel(-1, d));
  EXPECT_FALSE(a.setChannel(40, d));

  // A 32-byte key with a zero upper half: added over 32 bytes, set over 16.
  uint8_t half[32] = {0};
  for (int i = 0; i < 16; i++) half[i] = uint8_t(i);
  Network n;
  TestChatNode& node = n.add();
  std::string text = "AAECAwQFBgcICQoLDA0ODwAAAAAAAAAAAAAAAAAAAAA=";
  ChannelDetails* added = node.addChannel("x", text.c_str());
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->channel.hash[0], hashOf(half, 32));
  ChannelDetails src = *added;
  src.channel.hash[0] ^= 0x55;              // a wrong hash is corrected
  memset(src.name, 'n', sizeof(src.name));  // and a name without terminator is bounded
  ASSERT_TRUE(node.setChannel(3, src));
  ChannelDetails stored;
  ASSERT_TRUE(node.getChannel(3, stored));
  // addChannel knows the key's length from its text, but setChannel sees only the 32-byte secret
  // and takes a zero upper half to mean a 16-byte key. The stored hash therefore differs from the
  // one checked above.
  EXPECT_EQ(stored.channel.hash[0], hashOf(half, 16));
  EXPECT_EQ(strlen(stored.name), 31u);
  // Slots 0 and 3 now hold the same secret, and the lower one is reported.
  EXPECT_EQ(node.findChannelIdx(src.channel), 0);
}

TEST_F(Channels, CollidingHashesAreBothOfferedAndUnusedSlotsNever) {
  auto [first, second] = collidingChannels();
  a.setChannel(2, first);
  a.setChannel(7, second);
  mesh::GroupChannel found[4];
  EXPECT_EQ(a.searchChannelsByHash(first.channel.hash, found, 4), 2);
  EXPECT_EQ(memcmp(found[0].secret, first.channel.secret, 32), 0) << "lower slot first";
  EXPECT_EQ(memcmp(found[1].secret, second.channel.secret, 32), 0);
  // Two slots match, but the result is capped at the room the caller gives.
  EXPECT_EQ(a.searchChannelsByHash(first.channel.hash, found, 1), 1);

  uint8_t zero_hash = 0x00;
  uint8_t zero_key_hash = hashOf(ChannelDetails().channel.secret, 16);
  // Unused slots must not be offered, whether the hash asked for is zero or that of a default
  // secret.
  EXPECT_EQ(a.searchChannelsByHash(&zero_hash, found, 4), 0);
  EXPECT_EQ(a.searchChannelsByHash(&zero_key_hash, found, 4), 0);
}

TEST_F(Channels, ReceivedPlaintextRules) {
  mesh::GroupChannel ch;
  mesh::Packet pkt;
  struct Case {
    uint8_t flags;
    bool delivered;
  } text_cases[] = {{0x00, true}, {0x03, true}, {0x04, false}};
  for (const auto& c : text_cases) {
    // Four timestamp bytes, low byte first, then the flags and the text. Of the flag values tried,
    // 0x04 alone is refused.
    uint8_t data[17] = {1, 0, 0, 0, c.flags, 'B', ':', ' ', 'h', 'i'};
    size_t before = a.channel_messages.size();
    a.onGroupDataRecv(&pkt, PAYLOAD_GROUP_TEXT, ch, data, 16);
    EXPECT_EQ(a.channel_messages.size(), before + (c.delivered ? 1 : 0)) << int(c.flags);
  }
  EXPECT_EQ(a.channel_messages.back().text, "B: hi");
  uint8_t full[17];
  memset(full, 'z', sizeof(full));
  full[4] = 0;
  // The byte after the given length is also 'z', so a text of exactly 16 - 5 = 11 letters shows
  // that the length bounds it.
  a.onGroupDataRecv(&pkt, PAYLOAD_GROUP_TEXT, ch, full, 16);
  EXPECT_EQ(a.channel_messages.back().text, std::string(11, 'z'));

  struct DataCase {
    uint8_t data_len;
    bool delivered;
  } data_cases[] = {{0, true}, {13, true}, {14, false}, {255, false}};
  for (const auto& c : data_cases) {
    // A 2-byte type, low byte first, and a length byte leave 16 - 3 = 13 bytes for data. A claimed
    // length of 14 reaches past the end and is refused.
    uint8_t data[17] = {0x34, 0x12, c.data_len};
    size_t before = a.channel_data.size();
    a.onGroupDataRecv(&pkt, PAYLOAD_GROUP_DATA, ch, data, 16);
    ASSERT_EQ(a.channel_data.size(), before + (c.delivered ? 1 : 0)) << int(c.data_len);
    if (c.delivered) {
      EXPECT_EQ(a.channel_data.back().first, 0x1234);
      EXPECT_EQ(a.channel_data.back().second.size(), c.data_len);
    }
  }
}

TEST(ChannelNetwork, MessageReachesMembersOnlyAndIsCutToFit) {
  Network net;
  TestChatNode& a = net.add();
  TestChatNode& b = net.add();
  TestChatNode& outsider = net.add();
  TestChatNode& other_channel = net.add();
  auto [first, second] = collidingChannels();
  // Both members get the second key of the pair, so a node holding the first sees a matching hash
  // byte and must reject the message by its key.
  for (TestChatNode* n : {&a, &b}) n->setChannel(0, second);
  other_channel.setChannel(0, first);  // same hash byte, other key
  outsider.addChannel("public", KEY16);

  std::string text(160, 't');
  ChannelDetails mine;
  a.getChannel(0, mine);
  ASSERT_TRUE(a.sendGroupMessage(42, mine.channel, "twelve chars", text.c_str(), int(text.size())));
  net.run(2000);
  ASSERT_EQ(b.channel_messages.size(), 1u);
  EXPECT_EQ(b.channel_messages[0].timestamp, 42u);
  // The sender's name and ": " count toward the limit of 160: 12 + 2 leaves 146 of the 160
  // letters.
  EXPECT_EQ(b.channel_messages[0].text, "twelve chars: " + std::string(146, 't'));
  EXPECT_TRUE(outsider.channel_messages.empty());
  EXPECT_TRUE(other_channel.channel_messages.empty());
  EXPECT_TRUE(a.channel_messages.empty()) << "our own flood heard back is a duplicate";

  uint8_t payload[166] = {0};
  EXPECT_FALSE(a.sendGroupData(mine.channel, nullptr, OUT_PATH_UNKNOWN, 7, payload, 166));
  EXPECT_FALSE(a.sendGroupData(mine.channel, nullptr, OUT_PATH_UNKNOWN, 7, payload, -1));
  // 165 bytes is the largest size accepted. The single arrival checked below also shows that the
  // two refused calls sent nothing.
  ASSERT_TRUE(a.sendGroupData(mine.channel, nullptr, OUT_PATH_UNKNOWN, 7, payload, 165));
  net.run(2000);
  ASSERT_EQ(b.channel_data.size(), 1u);
  EXPECT_EQ(b.channel_data[0].first, 7);
  EXPECT_EQ(b.channel_data[0].second.size(), 165u);
  EXPECT_TRUE(other_channel.channel_data.empty());
}
