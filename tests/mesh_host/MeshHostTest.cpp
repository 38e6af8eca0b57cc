// Companion nodes on the mesh host in this test's process, three in a line with a repeater in the
// middle, driven over their companion ports while virtual time stands still: a message goes
// through the repeater, is acknowledged and collected, and its path is learnt; requests are
// answered on a returned path and a trace notes each hop's signal; each by an instant the test
// chose, with no waiting in real time.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "CompanionProcess.h"
#include "CompanionProtocol.h"
#include "MeshHost.h"
#include "Topology.h"
#include "support/TempDir.h"

using namespace companion_e2e;

namespace {

constexpr uint64_t MS = 1000000;
constexpr uint64_t SECOND = 1000 * MS;
/// A reply is in the client's socket once the host has run the node; this only bounds a fault.
constexpr int REPLY_BOUND_MS = 5000;

const char* LINE = R"({"default": null, "links": [
  {"from": 1, "to": 2, "snr": 10, "rssi": -70, "both": true},
  {"from": 2, "to": 3, "snr": 8, "rssi": -80, "both": true}]})";

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

class MeshHostLine : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  simradio::Topology topology;
  std::unique_ptr<meshhost::MeshHost> host;
  CompanionClient clients[4];
  Bytes keys[4];

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(simradio::Topology::parse(LINE, "line", topology, error)) << error;
    meshhost::HostSettings settings;
    settings.seed = 5;
    settings.nodeOutputDir = dir.path();  // node<ID>.log each, shown when a test fails
    host = std::make_unique<meshhost::MeshHost>(topology, nullptr, settings);
    for (int id = 1; id <= 3; id++) {
      std::string root = dir.path() + "/node" + std::to_string(id);
      ASSERT_TRUE(std::filesystem::create_directory(root));
      ASSERT_TRUE(host->addNode(id, root, "127.0.0.1:0", error)) << error;
    }
    host->runUntil(5 * SECOND);  // booted
    for (int id = 1; id <= 3; id++) {
      ASSERT_TRUE(clients[id].connectTo(portOf(host->companionAddress(id)), REPLY_BOUND_MS));
      Bytes info = command(id, bytesOf({CMD_HELLO, 0, 0, 0, 0, 0, 0, 0, 't'}));
      ASSERT_GE(info.size(), 36u);
      keys[id].assign(info.begin() + 4, info.begin() + 36);
    }
    Bytes repeat{CMD_RADIO_SET};
    appendLE32(repeat, 869618);
    appendLE32(repeat, 62500);
    repeat.insert(repeat.end(), {8, 5, 1});
    ASSERT_EQ(command(2, repeat), bytesOf({RSP_OK}));
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (int id = 1; id <= 3; id++) {
      std::ifstream log(dir.path() + "/node" + std::to_string(id) + ".log");
      std::cerr << "---- node " << id << "\n" << log.rdbuf();
    }
  }

  /// Sends a command at the present instant and takes the reply the node wrote meanwhile.
  Bytes command(int id, const Bytes& frame) {
    EXPECT_TRUE(clients[id].send(frame));
    host->takeInput();
    return clients[id].reply(REPLY_BOUND_MS);
  }
  /// Moves time on by `ns`, then takes what the node pushed meanwhile.
  void pass(uint64_t ns) {
    host->runUntil(host->now() + ns);
    host->takeInput();
  }
  bool knows(int id, int other) {
    Bytes get{CMD_CONTACT_GET};
    get.insert(get.end(), keys[other].begin(), keys[other].end());
    Bytes got = command(id, get);
    return !got.empty() && got[0] == RSP_CONTACT;
  }
  /// Nodes 1 and 3 learn each other from flooded adverts through the repeater.
  void introduceTheEnds() {
    ASSERT_EQ(command(1, bytesOf({CMD_ADVERT_SEND, 1})), bytesOf({RSP_OK}));
    pass(10 * SECOND);
    ASSERT_EQ(command(3, bytesOf({CMD_ADVERT_SEND, 1})), bytesOf({RSP_OK}));
    pass(10 * SECOND);
    ASSERT_TRUE(knows(1, 3));
    ASSERT_TRUE(knows(3, 1));
  }
  Bytes withKey(Bytes head, int id) {
    head.insert(head.end(), keys[id].begin(), keys[id].end());
    return head;
  }
  Bytes prefixOf(int id) { return Bytes(keys[id].begin(), keys[id].begin() + 6); }
  /// The node's packet counters: received, sent, flood sent, direct sent, flood received, direct
  /// received, receive errors.
  std::vector<uint32_t> packetStats(int id) {
    Bytes r = command(id, bytesOf({CMD_STATS_GET, 2}));
    std::vector<uint32_t> counts;
    for (size_t at = 2; r.size() == 30 && at < 30; at += 4) counts.push_back(le32(r, at));
    return counts;
  }
  /// The contact's out-path length byte as the node holds it (0xFF: unknown).
  int pathLength(int id, int other) {
    Bytes get{CMD_CONTACT_GET};
    get.insert(get.end(), keys[other].begin(), keys[other].end());
    Bytes got = command(id, get);
    return got.size() > 35 ? got[35] : -1;
  }
};

TEST_F(MeshHostLine, AMessageThroughTheRepeaterIsAcknowledgedCollectedAndTeachesItsPath) {
  ASSERT_EQ(command(1, bytesOf({CMD_ADVERT_SEND, 1})), bytesOf({RSP_OK}));
  pass(10 * SECOND);
  ASSERT_EQ(command(3, bytesOf({CMD_ADVERT_SEND, 1})), bytesOf({RSP_OK}));
  pass(10 * SECOND);
  ASSERT_TRUE(knows(3, 1));  // the flood came through the repeater
  ASSERT_TRUE(knows(1, 3));
  EXPECT_EQ(pathLength(1, 3), 0xFF);

  Bytes dm = bytesOf({CMD_DM_SEND, 0, 0});
  appendLE32(dm, 1767225700);
  dm.insert(dm.end(), keys[3].begin(), keys[3].begin() + 6);
  for (char c : std::string("over the hill")) dm.push_back(uint8_t(c));
  Bytes queued = command(1, dm);
  ASSERT_EQ(queued.size(), 10u);
  ASSERT_EQ(queued[0], RSP_QUEUED);
  pass(10 * SECOND);

  Bytes delivered = clients[1].push(EVT_DELIVERED, REPLY_BOUND_MS);
  ASSERT_EQ(delivered.size(), 9u);
  EXPECT_EQ(le32(delivered, 1), le32(queued, 2));
  EXPECT_EQ(clients[3].push(EVT_INBOX_WAITING, REPLY_BOUND_MS), bytesOf({EVT_INBOX_WAITING}));
  Bytes message = command(3, bytesOf({CMD_INBOX_NEXT}));
  ASSERT_GT(message.size(), 13u);
  EXPECT_EQ(std::string(message.end() - 13, message.end()), "over the hill");
  EXPECT_EQ(pathLength(1, 3), 1);  // the returned path: one hop, through the repeater
}

TEST_F(MeshHostLine, AKilledRepeaterPassesNothingAndAfterItsRestartItDoesAgain) {
  ASSERT_EQ(command(1, bytesOf({CMD_ADVERT_SEND, 1})), bytesOf({RSP_OK}));
  pass(10 * SECOND);
  ASSERT_TRUE(knows(3, 1));
  // Killed: what it had not saved is gone; its settings were saved.
  ASSERT_TRUE(host->killNode(2));
  ASSERT_EQ(command(3, bytesOf({CMD_ADVERT_SEND, 1})), bytesOf({RSP_OK}));
  pass(10 * SECOND);
  EXPECT_FALSE(knows(1, 3));
  ASSERT_TRUE(host->startNode(2));
  pass(5 * SECOND);
  ASSERT_EQ(command(3, bytesOf({CMD_ADVERT_SEND, 1})), bytesOf({RSP_OK}));
  pass(10 * SECOND);
  EXPECT_TRUE(knows(1, 3));  // it repeats again, from the settings it read back
}

TEST_F(MeshHostLine, ATelemetryRequestAndAPathProbeAreAnsweredThroughTheRepeater) {
  introduceTheEnds();
  ASSERT_EQ(command(3, bytesOf({CMD_MISC_SET, 0, TELEM_MODE_ALL})), bytesOf({RSP_OK}));

  // A probe floods out and is answered on a returned path: the repeater both ways.
  Bytes probe = command(1, withKey({CMD_PATH_PROBE, 0}, 3));
  ASSERT_EQ(probe.size(), 10u);
  EXPECT_EQ(probe[0], RSP_QUEUED);
  EXPECT_EQ(probe[1], 1) << "a probe floods";
  pass(10 * SECOND);
  Bytes result = clients[1].push(EVT_PATH_PROBE_RESULT, REPLY_BOUND_MS);
  Bytes expected_result = {EVT_PATH_PROBE_RESULT, 0};
  Bytes prefix = prefixOf(3);
  expected_result.insert(expected_result.end(), prefix.begin(), prefix.end());
  expected_result.insert(expected_result.end(), {1, keys[2][0], 1, keys[2][0]});
  EXPECT_EQ(result, expected_result);

  // Telemetry asked for: the battery on channel 1 at 4.20 V.
  Bytes ask = command(1, withKey({CMD_TELEMETRY_ASK, 0, 0, 0}, 3));
  ASSERT_EQ(ask.size(), 10u);
  EXPECT_EQ(ask[0], RSP_QUEUED);
  pass(10 * SECOND);
  Bytes telemetry = clients[1].push(EVT_TELEMETRY, REPLY_BOUND_MS);
  Bytes head = {EVT_TELEMETRY, 0};
  head.insert(head.end(), prefix.begin(), prefix.end());
  head.insert(head.end(), {1, 116, 0x01, 0xA4});
  ASSERT_GE(telemetry.size(), head.size());
  EXPECT_EQ(Bytes(telemetry.begin(), telemetry.begin() + long(head.size())), head);
}

TEST_F(MeshHostLine, ATraceOutToTheEndAndBackNotesTheSignalOfEveryHop) {
  Bytes repeat{CMD_RADIO_SET};  // the far end forwards the trace back
  appendLE32(repeat, 869618);
  appendLE32(repeat, 62500);
  repeat.insert(repeat.end(), {8, 5, 1});
  ASSERT_EQ(command(3, repeat), bytesOf({RSP_OK}));

  // Out through the repeater to node 3 and back, with 2-byte hashes so that no two nodes share one.
  Bytes trace = {CMD_TRACE_SEND};
  appendLE32(trace, 0x5EED7ACE);
  appendLE32(trace, 0);
  trace.push_back(1);
  for (int hop : {2, 3, 2}) trace.insert(trace.end(), keys[hop].begin(), keys[hop].begin() + 2);
  Bytes queued = command(1, trace);
  ASSERT_EQ(queued.size(), 10u);
  EXPECT_EQ(queued[0], RSP_QUEUED);
  EXPECT_EQ(le32(queued, 2), 0x5EED7ACEu);
  pass(10 * SECOND);

  Bytes back = clients[1].push(EVT_TRACE, REPLY_BOUND_MS);
  ASSERT_EQ(back.size(), 12u + 6 + 3 + 1) << "no trace came back";
  EXPECT_EQ(back[2], 6);
  EXPECT_EQ(back[3], 1);
  EXPECT_EQ(le32(back, 4), 0x5EED7ACEu);
  EXPECT_EQ(Bytes(back.begin() + 12, back.begin() + 18), Bytes(trace.begin() + 10, trace.end()));
  // In quarter dB, as the links give them: 1 to 2, 2 to 3, 3 to 2, 2 to 1.
  EXPECT_EQ(Bytes(back.begin() + 18, back.end()), bytesOf({40, 32, 32, 40}));
}

TEST_F(MeshHostLine, StatisticsCountThePacketsSentAndHeard) {
  std::vector<uint32_t> alice_before = packetStats(1), relay_before = packetStats(2);
  ASSERT_EQ(alice_before.size(), 7u);
  // Three raw packets to the neighbours only, and an injected flood (an acknowledgement nobody
  // awaits), which the relay repeats and alice hears back.
  for (char i : {'1', '2', '3'}) {
    ASSERT_EQ(command(1, bytesOf({CMD_RAW_SEND, 0, 'r', 'a', 'w', i})), bytesOf({RSP_OK}));
    pass(2 * SECOND);
  }
  ASSERT_EQ(command(1, bytesOf({CMD_PACKET_INJECT, 1, (0x03 << 2) | 0x01, 0, 0xEF, 0xBE, 0xAD, 0xDE})),
            bytesOf({RSP_OK}));
  pass(5 * SECOND);

  std::vector<uint32_t> alice = packetStats(1), relay = packetStats(2), delta(7), relay_delta(7);
  for (size_t i = 0; i < 7; i++) delta[i] = alice[i] - alice_before[i], relay_delta[i] = relay[i] - relay_before[i];
  // received, sent, flood sent, direct sent, flood received, direct received, errors
  EXPECT_EQ(delta, (std::vector<uint32_t>{1, 4, 1, 3, 1, 0, 0}));
  EXPECT_EQ(relay_delta, (std::vector<uint32_t>{4, 1, 1, 0, 1, 3, 0}));
}

TEST_F(MeshHostLine, ClientsThatComeAndGoReachTheirOwnNodesOnWhateverDescriptorTheyGet) {
  // Clients go and come back in turns: a new client often gets the descriptor number its node's
  // last one had, or the other node's.
  const std::vector<std::vector<int>> rounds = {{1}, {3, 1}, {1, 3}, {1}, {3}, {3, 1}};
  for (const std::vector<int>& round : rounds) {
    for (int id : round) clients[id].disconnect();
    host->takeInput();
    for (int id : round) {
      ASSERT_TRUE(clients[id].connectTo(portOf(host->companionAddress(id)), REPLY_BOUND_MS));
      Bytes info = command(id, bytesOf({CMD_HELLO, 0, 0, 0, 0, 0, 0, 0, 't'}));
      ASSERT_GE(info.size(), 36u) << "node " << id;
      EXPECT_EQ(Bytes(info.begin() + 4, info.begin() + 36), keys[id]);
    }
  }
}

}  // namespace
