// Pushes between real processes: ombrix-companion nodes and a chat test node on a real ether, each
// companion driven over TCP as its application would drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "CompanionProcess.h"
#include "CompanionProtocol.h"
#include "Utils.h"

using namespace companion_e2e;

namespace {

// Generous: two busy cores under sanitizers, and LoRa frames take a while on the air.
constexpr int WAIT_MS = 60000;


/// A chat test node (the chat layer driven by text lines) joined to the same ether.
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
  /// Waits for the node to come up and returns its public key; empty when it did not.
  Bytes waitReady() {
    if (!_proc->waitFor("ready ", WAIT_MS) || !_proc->waitFor("\n", WAIT_MS)) return {};
    const std::string& out = _proc->output();
    size_t at = out.find("ready ") + 6;
    std::string hex = out.substr(at, 64);
    Bytes key(32);
    if (hex.size() != 64 || !mesh::Utils::fromHex(key.data(), 32, hex.c_str())) return {};
    return key;
  }
  bool send(const std::string& line) { return _proc->writeStdin(line + "\n"); }
  bool waitFor(const std::string& needle) { return _proc->waitFor(needle, WAIT_MS); }
  const std::string& output() const { return _proc->output(); }

 private:
  std::unique_ptr<testsupport::Subprocess> _proc;
};

/// A companion node whose preferences file is written before it starts.
std::unique_ptr<CompanionNode> startCompanion(int id, const std::string& ether, const std::string& root,
                                              const std::string& prefs) {
  std::filesystem::create_directories(root);
  if (!prefs.empty()) std::ofstream(root + "/prefs.json") << prefs;
  auto node = std::make_unique<CompanionNode>(id, ether, root);
  return node->start() ? std::move(node) : nullptr;
}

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

// Stations: 1 a companion that adds every node, 2 a companion that adds none by itself, 3 the
// advertising node. Each companion hears station 3 over a link of its own.
TEST(CompanionPushesEndToEnd, AnAdvertArrivesAsKnownOrNewAsAutoAddSaysWithTheLinkSignalInTheLog) {
  testsupport::TempDir dir;
  std::string topology = topologyFile(dir, R"({"default": null, "links": [
    {"from": 3, "to": 1, "snr": 6.5, "rssi": -97.0, "both": true},
    {"from": 3, "to": 2, "snr": 9.25, "rssi": -88.0, "both": true}]})");
  testsupport::EtherProcess ether({"--topology", topology, "--seed", "1"}, WAIT_MS);
  ASSERT_FALSE(ether.addr().empty()) << ether.output();

  auto adding = startCompanion(1, ether.addr(), dir / "adding", "");
  auto manual = startCompanion(2, ether.addr(), dir / "manual", "{comp:{man_add:1,auto_add:0}}");
  ASSERT_TRUE(adding && manual);
  ChatPeer carol(3, "carol", ether.addr(), dir / "carol");
  Bytes carol_key = carol.waitReady();
  ASSERT_EQ(carol_key.size(), 32u) << carol.output();

  ASSERT_TRUE(carol.send("advert"));
  Bytes known = adding->client.push(EVT_ADVERT_KNOWN, WAIT_MS);
  ASSERT_FALSE(known.empty());
  Bytes expected_known = {EVT_ADVERT_KNOWN};
  expected_known.insert(expected_known.end(), carol_key.begin(), carol_key.end());
  EXPECT_EQ(known, expected_known);

  // The received-frame log shows the advert with the signal of each companion's own link.
  struct Expect {
    CompanionNode* node;
    float snr, rssi;
  };
  for (const Expect& e : {Expect{adding.get(), 6.5f, -97.0f}, Expect{manual.get(), 9.25f, -88.0f}}) {
    SCOPED_TRACE(e.node->id());
    Bytes log = pushCarrying(e.node->client, EVT_RX_LOG, carol_key);
    ASSERT_FALSE(log.empty());
    // The chip reports SNR in quarter dB and RSSI in half dB over signal plus noise: allow a dB.
    EXPECT_NEAR(int8_t(log[1]), e.snr * 4, 4);
    EXPECT_NEAR(int8_t(log[2]), e.rssi, 1.0);
  }

  Bytes fresh = manual->client.push(EVT_ADVERT_NEW, WAIT_MS);
  ASSERT_EQ(fresh.size(), size_t(CONTACT_RECORD_BYTES));
  EXPECT_EQ(Bytes(fresh.begin() + 1, fresh.begin() + 33), carol_key);
  EXPECT_STREQ(reinterpret_cast<const char*>(&fresh[100]), "carol");
  EXPECT_EQ(fresh[35], 0xFF);  // no path known
  EXPECT_TRUE(std::none_of(manual->client.pushes().begin(), manual->client.pushes().end(),
                           [](const Bytes& f) { return f[0] == EVT_ADVERT_KNOWN; }));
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
  testsupport::TempDir dir;
  testsupport::EtherProcess ether({"--seed", "1"}, WAIT_MS);
  ASSERT_FALSE(ether.addr().empty()) << ether.output();
  auto a = startCompanion(1, ether.addr(), dir / "a", "");
  auto b = startCompanion(2, ether.addr(), dir / "b", "{comp:{tel_base:2}}");  // base telemetry to all
  ASSERT_TRUE(a && b);
  Bytes b_key = introduce(*a, *b);
  ASSERT_EQ(b_key.size(), 32u);

  Bytes ask = {CMD_TELEMETRY_ASK, 0, 0, 0};
  ask.insert(ask.end(), b_key.begin(), b_key.end());
  Bytes queued = a->client.command(ask);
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
