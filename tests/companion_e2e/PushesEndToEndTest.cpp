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
