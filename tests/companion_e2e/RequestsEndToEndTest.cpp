// Requests, paths, traces, signing and statistics of real companion nodes: a line of three stations
// on the real ether, alice (a companion node) - relay (a companion node that repeats) - server (the
// chat test node, which answers logins and requests).
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "CompanionProtocol.h"
#include "Identity.h"
#include "Utils.h"
#include "companion_e2e/CompanionProcess.h"

using namespace companion_e2e;

namespace {

// Generous: two busy cores under sanitizers, and LoRa frames take a while on the air.
constexpr int WAIT_MS = 60000;
/// Far longer than any forwarding or answer delay of a node.
constexpr uint64_t QUIET_MS = 4000;
const char* SERVER_PASSWORD = "open-sesame";

// Station ids of the line.
constexpr int ALICE = 1, RELAY = 2, SERVER = 3;

// Quarter-dB steps, so that the chip reports them exactly; every direction differs.
constexpr double SNR_ALICE_TO_RELAY = 8.0, SNR_RELAY_TO_SERVER = 6.5, SNR_SERVER_TO_RELAY = 5.25,
                 SNR_RELAY_TO_ALICE = 7.0;

std::string lineTopology() {
  auto link = [](int from, int to, double snr) {
    return "{\"from\": " + std::to_string(from) + ", \"to\": " + std::to_string(to) +
           ", \"snr\": " + std::to_string(snr) + ", \"rssi\": -80.0}";
  };
  return "{\"default\": null, \"links\": [" + link(ALICE, RELAY, SNR_ALICE_TO_RELAY) + ", " +
         link(RELAY, ALICE, SNR_RELAY_TO_ALICE) + ", " + link(RELAY, SERVER, SNR_RELAY_TO_SERVER) + ", " +
         link(SERVER, RELAY, SNR_SERVER_TO_RELAY) + "]}";
}

/// The chat test node playing a server: answers logins with the password and echoes requests.
class ChatServer {
 public:
  /// `repeat`: forwards others' packets (traces among them, so that one can come back through it).
  ChatServer(int id, const std::string& ether, const std::string& dir, bool repeat) {
    std::string fs = dir + "/server";
    std::filesystem::create_directories(fs);
    std::map<std::string, std::string> env = {{"TAMRIN_NODE_ID", std::to_string(id)},
                                              {"TAMRIN_ETHER", ether},
                                              {"TAMRIN_BIND_ADDR", "127.0.0.1"},
                                              {"CHAT_NODE_NAME", "server"},
                                              {"CHAT_PASSWORD", SERVER_PASSWORD},
                                              {"CHAT_NODE_REPEAT", repeat ? "1" : "0"},
                                              {"HOME", dir}};
    proc = std::make_unique<testsupport::Subprocess>(
        std::vector<std::string>{OMBRIX_BIN_DIR "/chat-test-node", "--fsdir", fs}, env, true);
  }

  /// Waits for "ready" and takes the key it prints.
  bool ready() {
    if (!proc->waitFor("ready ", WAIT_MS) || !proc->waitFor("\n", WAIT_MS)) return false;
    const std::string& out = proc->output();
    size_t at = out.find("ready ") + 6;
    return mesh::Utils::fromHex(key, PUBLIC_KEY_BYTES, out.substr(at, 2 * PUBLIC_KEY_BYTES).c_str());
  }
  void send(const std::string& line) { proc->writeStdin(line + "\n"); }

  std::unique_ptr<testsupport::Subprocess> proc;
  uint8_t key[PUBLIC_KEY_BYTES] = {};
};

/// The public key a node keeps in its file tree, read once the node answers commands (and so has
/// its identity).
Bytes publicKeyOf(CompanionNode& node) {
  if (node.client.command(bytesOf({CMD_STATS_GET, 0})).empty()) return {};
  std::ifstream f(node.root() + "/identity/_main.id", std::ios::binary);
  Bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (all.size() < PUBLIC_KEY_BYTES) return {};
  return Bytes(all.begin(), all.begin() + PUBLIC_KEY_BYTES);
}

Bytes withKey(Bytes head, const uint8_t* key, const Bytes& tail = {}) {
  head.insert(head.end(), key, key + PUBLIC_KEY_BYTES);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct PacketStats {
  uint32_t radio_recv, radio_sent, flood_sent, direct_sent, flood_recv, direct_recv, recv_errors;
};

class RequestsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  /// The three stations of the line; the relay repeats from its first start, by its preferences file.
  void startLine(bool server_repeats) {
    topology_dir = std::make_unique<testsupport::TempDir>();
    std::string topology = topology_dir->write("topology.json", lineTopology());
    net = std::make_unique<CompanionNet>(std::vector<std::string>{"--topology", topology, "--seed", "1",
                                                                  "--log", *topology_dir / "ether.log"});
    ASSERT_FALSE(net->ether.addr().empty()) << net->ether.output();

    alice = net->add(ALICE);
    ASSERT_NE(alice, nullptr);
    relay = addRepeatingNode(RELAY);
    ASSERT_NE(relay, nullptr);
    server = std::make_unique<ChatServer>(SERVER, net->ether.addr(), topology_dir->path(), server_repeats);
    ASSERT_TRUE(server->ready()) << server->proc->output();
    relay_key = publicKeyOf(*relay);
    ASSERT_EQ(relay_key.size(), size_t(PUBLIC_KEY_BYTES));
  }

  CompanionNode* addRepeatingNode(int id) {
    net->roots.push_back(std::make_unique<testsupport::TempDir>());
    std::string fs = net->roots.back()->path() + "/fs";
    std::filesystem::create_directories(fs);
    std::ofstream(fs + "/prefs.json") << "{repeat:{disable:0}}";
    net->nodes.push_back(std::make_unique<CompanionNode>(id, net->ether.addr(), fs));
    return net->nodes.back()->start() ? net->nodes.back().get() : nullptr;
  }

  /// The server adverts until alice has heard it (through the relay); the heard path alice reports.
  Bytes serverHeardByAlice() {
    Bytes get = withKey({CMD_HEARD_PATH_GET, 0}, server->key);
    uint64_t end = platform::monotonicMillis() + 2 * WAIT_MS;
    uint64_t next_advert = 0;
    while (platform::monotonicMillis() < end) {
      if (platform::monotonicMillis() >= next_advert) {
        server->send("advert");
        next_advert = platform::monotonicMillis() + 15000;
      }
      Bytes r = alice->client.command(get);
      if (!r.empty() && r[0] == RSP_HEARD_PATH) return r;
      platform::sleepMicros(500000);
    }
    return {};
  }

  /// Transmissions the ether has logged so far.
  size_t transmissions() const {
    std::ifstream log(*topology_dir / "ether.log");
    size_t n = 0;
    for (std::string line; std::getline(log, line);)
      if (line.find("\"event\":\"tx\"") != std::string::npos) n++;
    return n;
  }

  /// Waits until nothing has gone on the air for QUIET_MS: the tail of an exchange (a returned path
  /// sent back, a repeat) would otherwise meet the next request at the relay, where the two ends of
  /// the line cannot hear each other to hold back.
  void waitForQuietAir() {
    size_t seen = transmissions();
    uint64_t quiet_since = platform::monotonicMillis();
    for (uint64_t end = quiet_since + WAIT_MS; platform::monotonicMillis() < end;) {
      platform::sleepMicros(200000);
      size_t now = transmissions();
      if (now != seen) {
        seen = now;
        quiet_since = platform::monotonicMillis();
      } else if (platform::monotonicMillis() - quiet_since >= QUIET_MS) {
        return;
      }
    }
    ADD_FAILURE() << "the air never went quiet";
  }

  static PacketStats packetStats(CompanionNode& node) {
    Bytes r = node.client.command(bytesOf({CMD_STATS_GET, 2}));
    EXPECT_EQ(r.size(), 30u);
    if (r.size() != 30) return {};
    return {le32(r, 2), le32(r, 6), le32(r, 10), le32(r, 14), le32(r, 18), le32(r, 22), le32(r, 26)};
  }

  /// Polls until `done` holds for the node's statistics; the last statistics read.
  static PacketStats waitStats(CompanionNode& node, const std::function<bool(const PacketStats&)>& done) {
    PacketStats s = packetStats(node);
    for (uint64_t end = platform::monotonicMillis() + WAIT_MS;
         !done(s) && platform::monotonicMillis() < end;) {
      platform::sleepMicros(200000);
      s = packetStats(node);
    }
    return s;
  }

  void TearDown() override {
    if (HasFailure()) {
      if (topology_dir) {
        std::ifstream log(*topology_dir / "ether.log");
        std::cerr << "---- ether\n" << log.rdbuf();
      }
      if (server) std::cerr << "---- server\n" << server->proc->output();
      if (net)
        for (auto& n : net->nodes) std::cerr << "---- node " << n->id() << "\n" << n->process().output();
    }
    server.reset();
    net.reset();
  }

  std::unique_ptr<testsupport::TempDir> topology_dir;
  std::unique_ptr<CompanionNet> net;
  CompanionNode* alice = nullptr;
  CompanionNode* relay = nullptr;
  std::unique_ptr<ChatServer> server;
  Bytes relay_key;
};

}  // namespace

TEST_F(RequestsEndToEnd, StatisticsCountThePacketsSent) {
  startLine(false);
  PacketStats alice_before = packetStats(*alice);
  PacketStats relay_before = packetStats(*relay);

  // Three raw packets to the neighbours only, and one injected flood (an acknowledgement nobody
  // awaits), which the relay repeats. Each goes once the relay has the one before: a loaded host may
  // not have the relay's receiver listening again in time for a frame sent straight after another.
  for (uint32_t i = 1; i <= 3; i++) {
    ASSERT_EQ(alice->client.command(bytesOf({CMD_RAW_SEND, 0, 'r', 'a', 'w', uint8_t('0' + i)})),
              bytesOf({RSP_OK}));
    waitStats(*relay, [&](const PacketStats& s) { return s.direct_recv >= relay_before.direct_recv + i; });
  }
  const Bytes flood = {(0x03 << 2) | 0x01, 0, 0xEF, 0xBE, 0xAD, 0xDE};
  Bytes inject = {CMD_PACKET_INJECT, 1};
  inject.insert(inject.end(), flood.begin(), flood.end());
  ASSERT_EQ(alice->client.command(inject), bytesOf({RSP_OK}));

  PacketStats a = waitStats(*alice, [&](const PacketStats& s) {
    return s.radio_sent >= alice_before.radio_sent + 4 && s.flood_recv >= alice_before.flood_recv + 1;
  });
  EXPECT_EQ(a.radio_sent - alice_before.radio_sent, 4u);
  EXPECT_EQ(a.direct_sent - alice_before.direct_sent, 3u);
  EXPECT_EQ(a.flood_sent - alice_before.flood_sent, 1u);
  EXPECT_EQ(a.flood_recv - alice_before.flood_recv, 1u) << "the relay's repeat of the flood";
  EXPECT_GE(a.radio_recv - alice_before.radio_recv, 1u);

  PacketStats r = waitStats(*relay, [&](const PacketStats& s) {
    return s.direct_recv >= relay_before.direct_recv + 3 && s.flood_sent >= relay_before.flood_sent + 1;
  });
  EXPECT_EQ(r.direct_recv - relay_before.direct_recv, 3u);
  EXPECT_EQ(r.flood_recv - relay_before.flood_recv, 1u);
  EXPECT_EQ(r.flood_sent - relay_before.flood_sent, 1u);
  EXPECT_EQ(r.radio_recv - relay_before.radio_recv, 4u);
  EXPECT_EQ(r.recv_errors, relay_before.recv_errors);

  Bytes core = alice->client.command(bytesOf({CMD_STATS_GET, 0}));
  ASSERT_EQ(core.size(), 11u);
  EXPECT_EQ(core[2] | core[3] << 8, 4200);
  Bytes radio = alice->client.command(bytesOf({CMD_STATS_GET, 1}));
  ASSERT_EQ(radio.size(), 14u);
  EXPECT_NEAR(int8_t(radio[5]), 4 * SNR_RELAY_TO_ALICE, 1.0) << "the last packet came from the relay";
}

TEST_F(RequestsEndToEnd, LoginStatusPathProbeAndTraceAcrossTheRelay) {
  startLine(true);
  Bytes heard = serverHeardByAlice();
  ASSERT_FALSE(heard.empty()) << "alice never heard the server's advert";
  ASSERT_EQ(heard.size(), 7u);
  EXPECT_EQ(heard[5], 1) << "one hop";
  EXPECT_EQ(heard[6], relay_key[0]);

  waitForQuietAir();
  // Login: the server answers through the relay and learns alice as a guest.
  Bytes login = alice->client.command(withKey(
      {CMD_LOGIN_SEND}, server->key, Bytes(SERVER_PASSWORD, SERVER_PASSWORD + strlen(SERVER_PASSWORD))));
  ASSERT_EQ(login.size(), 10u);
  EXPECT_EQ(login[0], RSP_QUEUED);
  Bytes login_ok = alice->client.push(EVT_LOGIN_OK, WAIT_MS);
  ASSERT_EQ(login_ok.size(), 8u) << "no login answer";
  EXPECT_EQ(Bytes(login_ok.begin() + 2, login_ok.end()), Bytes(server->key, server->key + 6));

  waitForQuietAir();
  // Status: the server echoes the request, whose first byte is the status type.
  Bytes status = alice->client.command(withKey({CMD_STATUS_ASK}, server->key));
  ASSERT_EQ(status.size(), 10u);
  EXPECT_EQ(status[0], RSP_QUEUED);
  Bytes status_push = alice->client.push(EVT_STATUS, WAIT_MS);
  ASSERT_GE(status_push.size(), 9u) << "no status answer";
  EXPECT_EQ(Bytes(status_push.begin() + 2, status_push.begin() + 8), Bytes(server->key, server->key + 6));
  EXPECT_EQ(status_push[8], 0x01);

  waitForQuietAir();
  // Path probe: flooded, answered on a returned path that names the relay both ways.
  Bytes probe = alice->client.command(withKey({CMD_PATH_PROBE, 0}, server->key));
  ASSERT_EQ(probe.size(), 10u);
  EXPECT_EQ(probe[1], 1) << "a probe floods";
  Bytes result = alice->client.push(EVT_PATH_PROBE_RESULT, WAIT_MS);
  ASSERT_EQ(result.size(), 12u) << "no probe result";
  EXPECT_EQ(Bytes(result.begin() + 2, result.begin() + 8), Bytes(server->key, server->key + 6));
  EXPECT_EQ(result[8], 1);
  EXPECT_EQ(result[9], relay_key[0]) << "the way out";
  EXPECT_EQ(result[10], 1);
  EXPECT_EQ(result[11], relay_key[0]) << "the way back";

  waitForQuietAir();
  // Trace out along the learned path and back through the relay, with 2-byte hashes so that no two
  // stations can share one: relay, server, relay; each hop notes the SNR it heard.
  Bytes trace = {CMD_TRACE_SEND};
  appendLE32(trace, 0x5EED7ACE);
  appendLE32(trace, 0);
  trace.push_back(1);
  const uint8_t* hops[] = {relay_key.data(), server->key, relay_key.data()};
  for (const uint8_t* key : hops) trace.insert(trace.end(), key, key + 2);
  Bytes queued = alice->client.command(trace);
  ASSERT_EQ(queued.size(), 10u);
  EXPECT_EQ(queued[1], 0);
  EXPECT_EQ(le32(queued, 2), 0x5EED7ACEu);

  Bytes back = alice->client.push(EVT_TRACE, WAIT_MS);
  ASSERT_EQ(back.size(), 12u + 6 + 3 + 1) << "no trace came back";
  EXPECT_EQ(back[2], 6);
  EXPECT_EQ(back[3], 1);
  EXPECT_EQ(le32(back, 4), 0x5EED7ACEu);
  EXPECT_EQ(Bytes(back.begin() + 12, back.begin() + 18), Bytes(trace.begin() + 10, trace.end()));
  const double expected[] = {SNR_ALICE_TO_RELAY, SNR_RELAY_TO_SERVER, SNR_SERVER_TO_RELAY,
                             SNR_RELAY_TO_ALICE};
  for (int hop = 0; hop < 4; hop++)
    EXPECT_NEAR(int8_t(back[18 + hop]), 4 * expected[hop], 1.0) << "hop " << hop;
}

TEST_F(RequestsEndToEnd, SignatureVerifiesAgainstTheNodeKey) {
  CompanionNet single;
  ASSERT_FALSE(single.ether.addr().empty()) << single.ether.output();
  CompanionNode* node = single.add(1);
  ASSERT_NE(node, nullptr);
  Bytes key = publicKeyOf(*node);
  ASSERT_EQ(key.size(), size_t(PUBLIC_KEY_BYTES));

  Bytes ready = node->client.command(bytesOf({CMD_SIGN_BEGIN}));
  ASSERT_EQ(ready, bytesOf({RSP_SIGN_READY, 0, 0x00, 0x20, 0, 0}));
  Bytes data;
  for (int chunk = 0; chunk < 5; chunk++) {
    Bytes f = {CMD_SIGN_APPEND};
    for (int i = 0; i < 150; i++) f.push_back(uint8_t(chunk * 31 + i));
    data.insert(data.end(), f.begin() + 1, f.end());
    ASSERT_EQ(node->client.command(f), bytesOf({RSP_OK}));
  }
  Bytes sig = node->client.command(bytesOf({CMD_SIGN_END}));
  ASSERT_EQ(sig.size(), 65u);
  ASSERT_EQ(sig[0], RSP_SIGNATURE);
  EXPECT_EQ(crypto_sign_verify_detached(&sig[1], data.data(), data.size(), key.data()), 0);
  data[0] ^= 1;
  EXPECT_NE(crypto_sign_verify_detached(&sig[1], data.data(), data.size(), key.data()), 0);
}
