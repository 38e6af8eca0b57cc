// Two companion nodes as real processes on one ether, driven over TCP: they learn each other from
// their adverts, list each other, exchange a direct message with its delivery notice and the inbox in both
// frame layouts, hear a message on "Public", and a contact put survives a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "CompanionProcess.h"
#include "CompanionProtocol.h"

using namespace companion_e2e;

namespace {

// The node is borrowed from the fixture's net, which holds it by unique_ptr, so the pointer stays
// good when a further node is added.
struct Peer {
  CompanionNode* node;
  Bytes key;
  std::string name;
};

Peer hello(CompanionNode* node) {
  Bytes info = node->client.command(bytesOf({CMD_HELLO, 0, 0, 0, 0, 0, 0, 0, 't', 'e', 's', 't'}));
  // On a bad reply the key stays empty, and the size check in SetUp catches that.
  if (info.size() < 58 || info[0] != RSP_NODE_INFO) return {node, {}, {}};
  return {node, Bytes(info.begin() + 4, info.begin() + 36), std::string(info.begin() + 58, info.end())};
}

Bytes keyed(uint8_t code, const Bytes& key) {
  // Fills the whole frame with the code, then overwrites all but the first byte with the key; a
  // 32-byte key gives 33 bytes.
  Bytes f(1 + key.size(), code);
  std::copy(key.begin(), key.end(), f.begin() + 1);
  return f;
}

/// True once `to` has `from` as a contact, within timeout_ms.
bool knows(const Peer& to, const Peer& from, int timeout_ms = 30000) {
  uint64_t end = platform::monotonicMillis() + uint64_t(timeout_ms);
  while (platform::monotonicMillis() < end) {
    // Any other answer, or none, means asking again, as the advert may still be on its way. The
    // deadline is checked only between questions, so a slow reply can stretch the wait beyond
    // timeout_ms.
    Bytes got = to.node->client.command(keyed(CMD_CONTACT_GET, from.key));
    if (!got.empty() && got[0] == RSP_CONTACT) return true;
    platform::sleepMicros(50000);
  }
  return false;
}

/// `from` sends its advert over the air; true once `to` has taken it.
bool advertise(const Peer& from, const Peer& to) {
  return from.node->client.command(bytesOf({CMD_ADVERT_SEND})) == bytesOf({RSP_OK}) && knows(to, from);
}

/// `to` imports the advert that `from` exports; true once `to` has handled it (on a later pass).
bool importExported(const Peer& from, const Peer& to) {
  Bytes blob = from.node->client.command(bytesOf({CMD_CONTACT_EXPORT}));
  if (blob.size() < 2 || blob[0] != RSP_CONTACT_BLOB) return false;
  // The exported bytes go back unchanged, with only the reply code replaced by the import code.
  Bytes import = bytesOf({CMD_CONTACT_IMPORT});
  import.insert(import.end(), blob.begin() + 1, blob.end());
  return to.node->client.command(import) == bytesOf({RSP_OK}) && knows(to, from);
}

// Text starts at byte 13, after the code, two zero bytes, the timestamp at 3 to 6 and the first
// six key bytes at 7 to 12. The key must hold at least six bytes.
Bytes dmSend(const Bytes& to_key, uint32_t timestamp, const std::string& text) {
  Bytes f = bytesOf({CMD_DM_SEND, 0, 0});
  appendLE32(f, timestamp);
  f.insert(f.end(), to_key.begin(), to_key.begin() + 6);
  f.insert(f.end(), text.begin(), text.end());
  return f;
}

// A frame shorter than the offset gives an empty string, so a truncated reply fails the comparison
// and is not read past its end.
std::string tail(const Bytes& frame, size_t from) {
  return frame.size() < from ? std::string() : std::string(frame.begin() + long(from), frame.end());
}

/// True once a file named `name` under `root` holds `needle`, within timeout_ms.
bool fileUnderRootHolds(const std::string& root, const std::string& name, const Bytes& needle,
                        int timeout_ms) {
  uint64_t end = platform::monotonicMillis() + uint64_t(timeout_ms);
  while (platform::monotonicMillis() < end) {
    std::error_code ec;
    // With the error code, a missing or changing directory ends this pass without an exception,
    // and the outer loop walks the tree again until the deadline.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != name) continue;
      std::ifstream in(it->path(), std::ios::binary);
      Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The content is searched because the file may already exist with earlier contacts; its mere
      // presence would prove nothing about the new one.
      if (std::search(content.begin(), content.end(), needle.begin(), needle.end()) != content.end())
        return true;
    }
    platform::sleepMicros(100000);
  }
  return false;
}

}  // namespace

// GoogleTest builds a new fixture for each test, so each starts with fresh processes and file
// trees, and with the two nodes already knowing each other. A failed assertion in SetUp keeps the
// test body from running.
class MessagingEndToEnd : public ::testing::Test {
 protected:
  CompanionNet net;
  Peer a, b;

  void SetUp() override {
    ASSERT_FALSE(net.ether.addr().empty());
    CompanionNode* na = net.add(1);
    // A node that failed to start still sits at the end of the list, so its output can be printed
    // although add returned null.
    ASSERT_NE(na, nullptr) << net.nodes.back()->process().output();
    CompanionNode* nb = net.add(2);
    ASSERT_NE(nb, nullptr) << net.nodes.back()->process().output();
    a = hello(na);
    b = hello(nb);
    ASSERT_EQ(a.key.size(), 32u);
    ASSERT_EQ(b.key.size(), 32u);
    // Each call returns only after the other side has the contact, so the second advert goes out
    // after the first was taken in.
    ASSERT_TRUE(advertise(a, b));
    ASSERT_TRUE(advertise(b, a));
  }

  /// A sends B a direct message: queued, delivered, and waiting in B's inbox; returns B's frame.
  Bytes sendAndCollect(const std::string& text, uint32_t timestamp) {
    Bytes queued = a.node->client.command(dmSend(b.key, timestamp, text));
    EXPECT_EQ(queued.size(), 10u);
    // ASSERT macros cannot be used in a function that returns a value, so a bad reply is recorded
    // by EXPECT and then left by hand; the empty frame fails the caller's size check.
    if (queued.size() != 10u || queued[0] != RSP_QUEUED) return {};
    Bytes delivered = a.node->client.push(EVT_DELIVERED, 60000);
    EXPECT_EQ(delivered.size(), 9u);
    if (delivered.size() == 9u) {
      EXPECT_EQ(le32(delivered, 1), le32(queued, 2));  // the tag RSP_QUEUED announced
    }
    // Each node has its own client and queue of pushes, so it does not matter whether this one
    // arrived before the delivery notice was read.
    EXPECT_EQ(b.node->client.push(EVT_INBOX_WAITING, 60000), bytesOf({EVT_INBOX_WAITING}));
    return b.node->client.command(bytesOf({CMD_INBOX_NEXT}));
  }
};

TEST_F(MessagingEndToEnd, EachNodeListsTheOther) {
  for (const auto& [self, other] : {std::pair{a, b}, std::pair{b, a}}) {
    CompanionClient& c = self.node->client;
    // The count is a little-endian 1: the fixture's trees start empty and only one other station
    // has advertised. The record and the end marker follow as further replies to this one command,
    // hence the bare reply calls below.
    ASSERT_EQ(c.command(bytesOf({CMD_CONTACT_LIST})), bytesOf({RSP_CONTACT_LIST_BEGIN, 1, 0, 0, 0}));
    Bytes record = c.reply();
    ASSERT_EQ(record.size(), 148u);
    EXPECT_EQ(record[0], RSP_CONTACT);
    EXPECT_EQ(Bytes(record.begin() + 1, record.begin() + 33), other.key);
    EXPECT_STREQ(reinterpret_cast<const char*>(&record[100]), other.name.c_str());
    Bytes end = c.reply();
    ASSERT_EQ(end.size(), 5u);
    EXPECT_EQ(end[0], RSP_CONTACT_LIST_END);
    // The end marker repeats the last four bytes of the only record, 144 to 147.
    EXPECT_EQ(le32(end, 1), le32(record, 144));
  }
}

TEST_F(MessagingEndToEnd, AnImportedExportTeachesAThirdNode) {
  // The advert that a sent in SetUp went out before this node was started, so the node has to
  // learn a from the import.
  CompanionNode* nc = net.add(3);
  ASSERT_NE(nc, nullptr) << net.nodes.back()->process().output();
  Peer c = hello(nc);
  ASSERT_TRUE(importExported(a, c));
  Bytes got = c.node->client.command(keyed(CMD_CONTACT_GET, a.key));
  ASSERT_EQ(got.size(), 148u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&got[100]), a.name.c_str());
}

TEST_F(MessagingEndToEnd, ADirectMessageIsDeliveredAndCollectedInTheOlderLayout) {
  Bytes msg = sendAndCollect("hello over the ether", 1700000100);
  // A 13-byte header and 20 characters of text: code, six bytes of the sender's key at 1,
  // timestamp at 9, text at 13.
  ASSERT_EQ(msg.size(), 13u + 20u);
  EXPECT_EQ(msg[0], RSP_DM);
  EXPECT_EQ(Bytes(msg.begin() + 1, msg.begin() + 7), Bytes(a.key.begin(), a.key.begin() + 6));
  EXPECT_EQ(le32(msg, 9), 1700000100u);
  EXPECT_EQ(tail(msg, 13), "hello over the ether");
  // Collecting the message took it out of the inbox, so a second request finds nothing.
  EXPECT_EQ(b.node->client.command(bytesOf({CMD_INBOX_NEXT})), bytesOf({RSP_INBOX_EMPTY}));
}

TEST_F(MessagingEndToEnd, ALevel3ApplicationCollectsTheV3Layout) {
  // The level has to be announced before the message is collected, since it selects the layout of
  // the reply.
  ASSERT_EQ(b.node->client.command(bytesOf({CMD_DEVICE_INFO, 3})).at(0), RSP_DEVICE_INFO);
  Bytes msg = sendAndCollect("level three", 1700000200);
  // The header is three bytes longer than in the older layout, which moves the key prefix from 1
  // to 4, the timestamp from 9 to 12 and the text from 13 to 16.
  ASSERT_EQ(msg.size(), 16u + 11u);
  EXPECT_EQ(msg[0], RSP_DM_V3);
  EXPECT_EQ(Bytes(msg.begin() + 4, msg.begin() + 10), Bytes(a.key.begin(), a.key.begin() + 6));
  EXPECT_EQ(le32(msg, 12), 1700000200u);
  EXPECT_EQ(tail(msg, 16), "level three");
}

TEST_F(MessagingEndToEnd, AMessageOnPublicReachesTheOtherNode) {
  Bytes send = bytesOf({CMD_CHANNEL_TEXT_SEND, 0, 0});
  appendLE32(send, 1700000300);
  for (char ch : std::string("hello channel")) send.push_back(uint8_t(ch));
  // A channel message is answered with a plain OK and no tag, so the test looks for its arrival at
  // b and not for a delivery notice.
  ASSERT_EQ(a.node->client.command(send), bytesOf({RSP_OK}));
  ASSERT_EQ(b.node->client.push(EVT_INBOX_WAITING, 60000), bytesOf({EVT_INBOX_WAITING}));
  Bytes msg = b.node->client.command(bytesOf({CMD_INBOX_NEXT}));
  ASSERT_GE(msg.size(), 8u);
  EXPECT_EQ(msg[0], RSP_CHANNEL_TEXT);
  EXPECT_EQ(msg[1], 0);  // slot 0, "Public"
  EXPECT_EQ(le32(msg, 4), 1700000300u);
  // The frame is not checked for a sender key; the sender shows as the name in front of the text.
  EXPECT_EQ(tail(msg, 8), a.name + ": hello channel");
}

TEST_F(MessagingEndToEnd, APutContactSurvivesARestart) {
  Bytes record(148, 0);
  record[0] = CMD_CONTACT_PUT;
  // Gives the run 0xC0 to 0xDF, a made-up key that is easy to tell apart when the contacts file is
  // searched for it.
  for (int i = 0; i < 32; i++) record[size_t(1 + i)] = uint8_t(0xC0 + i);
  record[33] = 1;     // a chat node
  record[35] = 0xFF;  // no path
  const char name[] = "field unit";
  // Leaves out the literal's closing zero; the zero-filled record already ends the name.
  std::copy(name, name + sizeof(name) - 1, record.begin() + 100);
  Bytes key(record.begin() + 1, record.begin() + 33);
  ASSERT_EQ(b.node->client.command(record), bytesOf({RSP_OK}));

  // Contacts are written a few seconds after the last change; then the process is cut off.
  ASSERT_TRUE(fileUnderRootHolds(b.node->root(), "contacts3", key, 60000));
  // The same object starts a new process on the same file tree and reconnects its client, so
  // b.node stays usable.
  b.node->stop();
  ASSERT_TRUE(b.node->start());
  Bytes got = b.node->client.command(keyed(CMD_CONTACT_GET, key));
  ASSERT_EQ(got.size(), 148u);
  EXPECT_EQ(got[0], RSP_CONTACT);
  EXPECT_EQ(got[35], 0xFF);
  EXPECT_STREQ(reinterpret_cast<const char*>(&got[100]), "field unit");
  // The contact learnt from an advert must come back as well as the one put by command.
  EXPECT_EQ(b.node->client.command(keyed(CMD_CONTACT_GET, a.key)).at(0), RSP_CONTACT);
}
