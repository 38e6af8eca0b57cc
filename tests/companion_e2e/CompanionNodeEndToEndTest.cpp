/*
 * Runs two companion processes on one ether and checks that what each stores outlives a kill. The
 * helpers build command frames byte by byte and cut the key and name out of the node info reply.
 * The test goes over both nodes in passes: read clock and identity, store a contact and a channel,
 * then restart and read all of it back. The store pass has to see the contacts file on disk before
 * the restart pass kills the node, since a killed process writes nothing more.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "CompanionProcess.h"

using namespace companion_e2e;

namespace {

constexpr uint8_t CMD_HELLO = 1, CMD_CLOCK_GET = 5, CMD_CONTACT_PUT = 9, CMD_CONTACT_GET = 30, CMD_CHANNEL_GET = 31,
                  CMD_CHANNEL_PUT = 32;
constexpr uint8_t RSP_OK = 0, RSP_CONTACT = 3, RSP_NODE_INFO = 5, RSP_CLOCK = 9, RSP_CHANNEL = 18;

Bytes hello() { return bytesOf({CMD_HELLO, 3, 0, 0, 0, 0, 0, 0, 't', 'e', 's', 't'}); }

/// The public key and name of RSP_NODE_INFO.
struct NodeInfo {
  Bytes key;
  std::string name;
};

NodeInfo nodeInfo(CompanionClient& client) {
  Bytes r = client.command(hello());
  // A short or different reply gives an empty key, which the caller's check for 32 bytes turns
  // into a failure.
  if (r.size() < 58 || r[0] != RSP_NODE_INFO) return {};
  return {Bytes(r.begin() + 4, r.begin() + 36), std::string(r.begin() + 58, r.end())};
}

/// A contact record for CMD_CONTACT_PUT: a made-up chat node with no known path.
Bytes contactPut(uint8_t key_byte, const std::string& name) {
  // Layout: code at 0, key at 1 to 32, type at 33, 0xFF for no path at 35, name at 100 to 131,
  // then zeros up to 148 bytes.
  Bytes f = {CMD_CONTACT_PUT};
  f.insert(f.end(), 32, key_byte);
  f.insert(f.end(), {1, 0, 0xFF});
  f.insert(f.end(), 64, 0);
  Bytes field(32, 0);
  // The name may have at most 32 bytes, or the copy runs past the field.
  std::copy(name.begin(), name.end(), field.begin());
  f.insert(f.end(), field.begin(), field.end());
  f.resize(148, 0);
  return f;
}

// Gives 50 bytes: code, slot, a 32-byte zero-padded name at 2 and the 16 secret bytes at 34, the
// same offsets at which the test reads the channel back.
Bytes channelPut(uint8_t slot, const std::string& name, uint8_t secret_byte) {
  Bytes f = {CMD_CHANNEL_PUT, slot};
  Bytes field(32, 0);
  std::copy(name.begin(), name.end(), field.begin());
  f.insert(f.end(), field.begin(), field.end());
  f.insert(f.end(), 16, secret_byte);
  return f;
}

bool waitForFile(const std::string& path, int timeout_ms) {
  uint64_t end = platform::monotonicMillis() + uint64_t(timeout_ms);
  while (access(path.c_str(), F_OK) != 0) {
    if (platform::monotonicMillis() >= end) return false;
    platform::sleepMicros(50000);
  }
  return true;
}

}  // namespace

TEST(CompanionNodeProcess, TwoNodesOnOneEtherAnswerAndKeepIdentityNameContactsAndChannelsOverARestart) {
  CompanionNet net;
  ASSERT_FALSE(net.ether.addr().empty());
  CompanionNode* a = net.add(1);
  CompanionNode* b = net.add(2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  for (CompanionNode* n : {a, b}) {
    Bytes clock = n->client.command(bytesOf({CMD_CLOCK_GET}));
    ASSERT_EQ(clock.size(), 5u) << n->process().output();
    EXPECT_EQ(clock[0], RSP_CLOCK);
  }
  NodeInfo before_a = nodeInfo(a->client), before_b = nodeInfo(b->client);
  ASSERT_EQ(before_a.key.size(), 32u);
  EXPECT_NE(before_a.key, before_b.key);
  EXPECT_EQ(before_a.name.size(), 8u);  // eight hexadecimal digits of the key

  for (CompanionNode* n : {a, b}) {
    // Gives 0x31 for node 1 and 0x32 for node 2, so a record that turned up at the wrong node
    // would not match.
    uint8_t tag = uint8_t(0x30 + n->id());
    ASSERT_EQ(n->client.command(contactPut(tag, "friend")), bytesOf({RSP_OK}));
    ASSERT_EQ(n->client.command(channelPut(1, "club", tag)), bytesOf({RSP_OK}));
    // Contacts are written a few seconds after the last change; a killed node keeps what was written.
    ASSERT_TRUE(waitForFile(n->root() + "/contacts3", 30000));
  }

  for (CompanionNode* n : {a, b}) {
    NodeInfo before = nodeInfo(n->client);
    n->stop();
    ASSERT_TRUE(n->start()) << n->process().output();
    NodeInfo after = nodeInfo(n->client);
    EXPECT_EQ(after.key, before.key);
    EXPECT_EQ(after.name, before.name);

    uint8_t tag = uint8_t(0x30 + n->id());
    Bytes get = {CMD_CONTACT_GET};
    get.insert(get.end(), 32, tag);
    Bytes contact = n->client.command(get);
    ASSERT_EQ(contact.size(), 148u);
    EXPECT_EQ(contact[0], RSP_CONTACT);
    // Reading up to the first zero byte works because the name field is zero-padded.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&contact[100])), "friend");
    Bytes channel = n->client.command(bytesOf({CMD_CHANNEL_GET, 1}));
    ASSERT_EQ(channel.size(), 50u);
    EXPECT_EQ(channel[0], RSP_CHANNEL);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&channel[2])), "club");
    EXPECT_EQ(channel[34], tag);
  }
}
