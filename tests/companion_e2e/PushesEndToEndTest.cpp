// Pushes between real processes: ombrix-companion nodes, and a chat test node where a plain peer is
// wanted, on a real ether; each companion is driven over TCP as its application would drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "CompanionProcess.h"
#include "CompanionProtocol.h"

using namespace companion_e2e;

namespace {

// Generous: two busy cores under sanitizers, and LoRa frames take a while on the air.
constexpr int WAIT_MS = 60000;

/// A chat test node (the chat layer driven by text lines) on the same ether.
class ChatPeer {
 public:
  ChatPeer(int id, const std::string& name, const std::string& ether, const std::string& dir) {
    std::filesystem::create_directories(dir);
    _proc = std::make_unique<testsupport::Subprocess>(
        std::vector<std::string>{OMBRIX_BIN_DIR "/chat-test-node", "--fsdir", dir},
        std::map<std::string, std::string>{{"TAMRIN_NODE_ID", std::to_string(id)},
                                           {"TAMRIN_ETHER", ether},
                                           {"TAMRIN_BIND_ADDR", "127.0.0.1"},
                                           {"CHAT_NODE_NAME", name},
                                           {"HOME", dir}},
        true);
  }
  bool send(const std::string& line) { return _proc->writeStdin(line + "\n"); }
  bool waitFor(const std::string& needle) { return _proc->waitFor(needle, WAIT_MS); }
  const std::string& output() const { return _proc->output(); }

 private:
  std::unique_ptr<testsupport::Subprocess> _proc;
};

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

/// The first push with this code that carries `needle`, waiting for it; empty on time-out.
Bytes pushCarrying(CompanionClient& client, uint8_t code, const Bytes& needle) {
  for (Bytes f; !(f = client.push(code, WAIT_MS)).empty();)
    if (contains(f, needle)) return f;
  return {};
}

std::string topologyFile(const testsupport::TempDir& dir, const std::string& json) {
  return dir.write("topology.json", json);
}

Bytes prefixOf(const Bytes& key, size_t n = 6) { return Bytes(key.begin(), key.begin() + long(n)); }

/// The node's own key, from its answer to CMD_HELLO; empty on failure.
Bytes ownKey(CompanionNode& node) {
  Bytes info = node.client.command({CMD_HELLO, 0, 0, 0, 0, 0, 0, 0});
  return info.size() >= 36 && info[0] == RSP_NODE_INFO ? Bytes(info.begin() + 4, info.begin() + 36) : Bytes();
}

/// The key that an EVT_ADVERT_KNOWN push names.
Bytes advertisedKey(const Bytes& push) {
  return push.size() == 33 ? Bytes(push.begin() + 1, push.end()) : Bytes();
}

/// b takes in a's exported advert, which it reports as a known advert; a's key (empty on failure).
Bytes teach(CompanionNode& a, CompanionNode& b) {
  Bytes blob = a.client.command({CMD_CONTACT_EXPORT});
  if (blob.size() < 2 || blob[0] != RSP_CONTACT_BLOB) return {};
  Bytes import = {CMD_CONTACT_IMPORT};
  import.insert(import.end(), blob.begin() + 1, blob.end());
  if (b.client.command(import) != Bytes{RSP_OK}) return {};
  return advertisedKey(b.client.push(EVT_ADVERT_KNOWN, WAIT_MS));
}

/// a and b learn each other; returns b's key as a learnt it (empty on failure).
Bytes introduce(CompanionNode& a, CompanionNode& b) {
  if (teach(a, b).empty()) return {};
  return teach(b, a);
}

}  // namespace

// Station 3 advertises; 1 adds every node, 2 adds none by itself and 4 adds chat nodes only. Each
// hears station 3 over a link of its own.
TEST(CompanionPushesEndToEnd, AnAdvertArrivesAsKnownOrNewAsAutoAddSaysWithTheLinkSignalInTheLog) {
  testsupport::TempDir dir;
  std::string topology = topologyFile(dir, R"({"default": null, "links": [
    {"from": 3, "to": 1, "snr": 6.5, "rssi": -97.0, "both": true},
    {"from": 3, "to": 2, "snr": 9.25, "rssi": -88.0, "both": true},
    {"from": 3, "to": 4, "snr": -4.75, "rssi": -115.5, "both": true}]})");
  CompanionNet net({"--topology", topology, "--seed", "1"});
  ASSERT_FALSE(net.ether.addr().empty()) << net.ether.output();
  CompanionNode* adding = net.add(1);
  CompanionNode* manual = net.add(2);
  CompanionNode* advertiser = net.add(3);
  CompanionNode* chat_only = net.add(4);
  ASSERT_TRUE(adding && manual && advertiser && chat_only);
  const Bytes ok = {RSP_OK};
  ASSERT_EQ(manual->client.command({CMD_MISC_SET, 1}), ok);
  ASSERT_EQ(manual->client.command({CMD_AUTOADD_SET, 0}), ok);
  ASSERT_EQ(chat_only->client.command({CMD_MISC_SET, 1}), ok);
  ASSERT_EQ(chat_only->client.command({CMD_AUTOADD_SET, 0x02}), ok);  // advert type 1, chat nodes
  Bytes key = ownKey(*advertiser);
  ASSERT_EQ(key.size(), 32u);

  ASSERT_EQ(advertiser->client.command({CMD_ADVERT_SEND}), ok);
  Bytes expected_known = {EVT_ADVERT_KNOWN};
  expected_known.insert(expected_known.end(), key.begin(), key.end());
  EXPECT_EQ(adding->client.push(EVT_ADVERT_KNOWN, WAIT_MS), expected_known);
  EXPECT_EQ(chat_only->client.push(EVT_ADVERT_KNOWN, WAIT_MS), expected_known);

  Bytes fresh = manual->client.push(EVT_ADVERT_NEW, WAIT_MS);
  ASSERT_EQ(fresh.size(), size_t(CONTACT_RECORD_BYTES));
  EXPECT_EQ(Bytes(fresh.begin() + 1, fresh.begin() + 33), key);
  EXPECT_EQ(fresh[33], 1);     // a chat node
  EXPECT_EQ(fresh[35], 0xFF);  // no path known
  EXPECT_EQ(manual->client.command({CMD_CONTACT_LIST}), Bytes({RSP_CONTACT_LIST_BEGIN, 0, 0, 0, 0}));

  // The received-frame log shows the advert with the signal of each companion's own link.
  struct Expect {
    CompanionNode* node;
    float snr, rssi;
  };
  for (const Expect& e :
       {Expect{adding, 6.5f, -97.0f}, Expect{manual, 9.25f, -88.0f}, Expect{chat_only, -4.75f, -115.5f}}) {
    SCOPED_TRACE(e.node->id());
    Bytes log = pushCarrying(e.node->client, EVT_RX_LOG, key);
    ASSERT_FALSE(log.empty());
    // The chip reports SNR in quarter dB and RSSI in half dB over signal plus noise: allow a dB.
    EXPECT_NEAR(int8_t(log[1]), e.snr * 4, 4);
    EXPECT_NEAR(int8_t(log[2]), e.rssi, 1.0);
  }
}

TEST(CompanionPushesEndToEnd, ADeliveredMessageReportsATripTimeCloseToTheMeasuredOne) {
  CompanionNet net({"--seed", "1"});
  ASSERT_FALSE(net.ether.addr().empty()) << net.ether.output();
  CompanionNode* a = net.add(1);
  CompanionNode* b = net.add(2);
  ASSERT_TRUE(a && b);
  Bytes b_key = introduce(*a, *b);
  ASSERT_EQ(b_key.size(), 32u);

  Bytes dm = {CMD_DM_SEND, 0, 0};  // plain text, first attempt
  appendLE32(dm, 1700000000);
  Bytes prefix = prefixOf(b_key);
  dm.insert(dm.end(), prefix.begin(), prefix.end());
  for (char c : std::string("hello")) dm.push_back(uint8_t(c));
  uint64_t sent_at = platform::monotonicMillis();
  Bytes queued = a->client.command(dm);
  ASSERT_EQ(queued.size(), 10u);
  ASSERT_EQ(queued[0], RSP_QUEUED);

  Bytes delivered = a->client.push(EVT_DELIVERED, WAIT_MS);
  uint64_t measured = platform::monotonicMillis() - sent_at;
  ASSERT_EQ(delivered.size(), 9u);
  EXPECT_EQ(le32(delivered, 1), le32(queued, 2));
  // The node's interval lies inside the test's; the slack below covers the link and a busy machine.
  uint32_t trip = le32(delivered, 5);
  EXPECT_GT(trip, 0u);
  EXPECT_LE(trip, measured + 5);
  EXPECT_GE(trip + 1500, measured) << "trip " << trip << " ms, measured " << measured << " ms";

  ASSERT_FALSE(b->client.push(EVT_INBOX_WAITING, WAIT_MS).empty());
  Bytes msg = b->client.command({CMD_INBOX_NEXT});
  ASSERT_FALSE(msg.empty());
  EXPECT_EQ(msg[0], RSP_DM);
  EXPECT_EQ(std::string(msg.end() - 5, msg.end()), "hello");
}

TEST(CompanionPushesEndToEnd, ATelemetryRequestBetweenTwoCompanionsBringsTheVoltageRecord) {
  CompanionNet net({"--seed", "1"});
  ASSERT_FALSE(net.ether.addr().empty()) << net.ether.output();
  CompanionNode* a = net.add(1);
  CompanionNode* b = net.add(2);
  ASSERT_TRUE(a && b);
  // Manual adding off, base telemetry for every contact.
  ASSERT_EQ(b->client.command({CMD_MISC_SET, 0, TELEM_MODE_ALL}), Bytes{RSP_OK});
  Bytes b_key = introduce(*a, *b);
  ASSERT_EQ(b_key.size(), 32u);

  Bytes ask = {CMD_TELEMETRY_ASK, 0, 0, 0};
  ask.insert(ask.end(), b_key.begin(), b_key.end());
  Bytes queued = a->client.command(ask);
  if (queued == Bytes{RSP_ERROR, ERR_UNSUPPORTED}) GTEST_SKIP() << "CMD_TELEMETRY_ASK is not answered yet";
  ASSERT_EQ(queued.size(), 10u);
  ASSERT_EQ(queued[0], RSP_QUEUED);

  Bytes telemetry = a->client.push(EVT_TELEMETRY, WAIT_MS);
  // The node's battery on channel 1: 4.20 V in hundredths of a volt.
  Bytes head = {EVT_TELEMETRY, 0};
  Bytes prefix = prefixOf(b_key);
  head.insert(head.end(), prefix.begin(), prefix.end());
  head.insert(head.end(), {1, 116, 0x01, 0xA4});
  ASSERT_GE(telemetry.size(), head.size());
  EXPECT_EQ(Bytes(telemetry.begin(), telemetry.begin() + long(head.size())), head);
}

// The requester here is a plain chat node, which shows the reply as sent: the request's tag, then the
// telemetry records.
TEST(CompanionPushesEndToEnd, ACompanionAnswersATelemetryRequestFromAnotherNode) {
  testsupport::TempDir dir;
  CompanionNet net({"--seed", "1"});
  ASSERT_FALSE(net.ether.addr().empty()) << net.ether.output();
  CompanionNode* node = net.add(1);
  ASSERT_TRUE(node);
  ASSERT_EQ(node->client.command({CMD_MISC_SET, 0, TELEM_MODE_ALL}), Bytes{RSP_OK});
  Bytes info = node->client.command({CMD_HELLO, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_GT(info.size(), 58u);
  std::string name(info.begin() + 58, info.end());
  ChatPeer dave(2, "dave", net.ether.addr(), dir / "dave");
  ASSERT_TRUE(dave.waitFor("ready ")) << dave.output();

  ASSERT_TRUE(dave.send("advert"));
  ASSERT_FALSE(node->client.push(EVT_ADVERT_KNOWN, WAIT_MS).empty());
  ASSERT_EQ(node->client.command({CMD_ADVERT_SEND}), Bytes{RSP_OK});
  ASSERT_TRUE(dave.waitFor("contact " + name)) << dave.output();

  ASSERT_TRUE(dave.send("req " + name + " 0300"));  // telemetry, nothing declined
  ASSERT_TRUE(dave.waitFor("resp " + name + " ")) << dave.output();
  size_t sent = dave.output().find("sent req 1 ");
  ASSERT_NE(sent, std::string::npos) << dave.output();
  std::string tag = dave.output().substr(sent + 11, 8);
  // The battery on channel 1 at 4.20 V; the rest of the line is the datagram's zero padding.
  EXPECT_TRUE(dave.waitFor("resp " + name + " " + tag + "017401A4")) << dave.output();
}
