// Chat-layer exchanges between real node processes on the simulated medium: the ether and one
// chat-test-node per station, each driven through its standard input.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/EtherProcess.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/Tshark.h"

using testsupport::EtherProcess;
using testsupport::Subprocess;
using testsupport::TempDir;
using testsupport::TsharkRow;

namespace {

// Generous: two busy cores under sanitizers, and LoRa frames take a while on the air.
constexpr int WAIT_MS = 60000;
// Two different channel keys: nodes started with the first are members, the node with the second
// is the outsider.
const char* CHANNEL_KEY = "izOH6cXN6mrJ5e26oRXNcg==";
const char* OTHER_KEY = "AAECAwQFBgcICQoLDA0ODw==";

// Owns one node process. Its output accumulates over the whole test, so waiting for a line that
// has appeared before needs a higher count, not a second wait with the default of one.
class ChatNodeProcess {
 public:
  ChatNodeProcess(int id, const std::string& name, const std::string& ether, const std::filesystem::path& dir,
                  std::map<std::string, std::string> env)
      : _name(name) {
    // Each node gets a directory of its own, so that nodes in the same test do not share stored
    // files.
    std::filesystem::path fs = dir / ("node" + std::to_string(id));
    std::filesystem::create_directories(fs);
    // These assignments replace entries of the same name in env, which is a copy, so the caller's
    // map stays as it was.
    env["TAMRIN_NODE_ID"] = std::to_string(id);
    env["TAMRIN_ETHER"] = ether;
    env["TAMRIN_BIND_ADDR"] = "127.0.0.1";
    env["CHAT_NODE_NAME"] = name;
    env["HOME"] = dir.string();
    _proc = std::make_unique<Subprocess>(
        std::vector<std::string>{OMBRIX_BIN_DIR "/chat-test-node", "--fsdir", fs.string()}, env, true);
  }

  // A failed assertion ends this helper but not the calling test, which goes on to its next
  // statement.
  void send(const std::string& line) { ASSERT_TRUE(_proc->writeStdin(line + "\n")) << _name; }

  /// Waits until `needle` has appeared at least `times` times in the output.
  bool waitFor(const std::string& needle, size_t times = 1, int timeout_ms = WAIT_MS) {
    return _proc->waitForCount(needle, times, timeout_ms);
  }
  size_t count(const std::string& needle) { return _proc->count(needle); }
  const std::string& output() const { return _proc->output(); }

 private:
  std::string _name;
  std::unique_ptr<Subprocess> _proc;
};

/// The ether and a set of nodes; everything is killed and reaped when the test ends.
class SimulatedMesh : public ::testing::Test {
 protected:
  /// `topology`: JSON, or empty for "everybody hears everybody"; `extra`: more ether options.
  void startEther(const std::string& topology = "", const std::vector<std::string>& extra = {}) {
    // The fixed seed keeps the ether's random choices the same from run to run.
    std::vector<std::string> options = {"--log", dir / "ether.log", "--seed", "1"};
    options.insert(options.end(), extra.begin(), extra.end());
    if (!topology.empty()) {
      options.push_back("--topology");
      options.push_back(dir.write("topology.json", topology));
    }
    ether = std::make_unique<EtherProcess>(options, WAIT_MS);
    ether_addr = ether->addr();
    ASSERT_FALSE(ether_addr.empty()) << ether->output();
  }

  ChatNodeProcess& startNode(const std::string& name, std::map<std::string, std::string> env = {}) {
    // Numbers follow the starting order, beginning at 1. Topologies and the names of capture files
    // refer to them, so the order in which a test starts its nodes matters.
    int id = int(nodes.size()) + 1;
    // The vector holds pointers, so references returned earlier stay valid when it grows.
    nodes.push_back(std::make_unique<ChatNodeProcess>(id, name, ether_addr, dir.path(), env));
    // EXPECT is used because a fatal assertion needs a function without a return value.
    EXPECT_TRUE(nodes.back()->waitFor("ready ")) << nodes.back()->output();
    return *nodes.back();
  }

  /// Each node floods an advert and waits until every other node lists it as a contact.
  void exchangeAdverts(const std::vector<std::pair<ChatNodeProcess*, std::string>>& members) {
    for (auto& [node, name] : members) {
      // The next node sends after everyone has heard this one, which keeps the adverts from
      // overlapping on the air.
      node->send("advert");
      for (auto& [other, other_name] : members) {
        if (other == node) continue;
        ASSERT_TRUE(other->waitFor("contact " + name)) << other_name << ":\n" << other->output();
      }
    }
  }

  void TearDown() override {
    // The output has to be printed first, since clearing the nodes destroys it.
    if (HasFailure()) {
      for (auto& n : nodes) std::cerr << "---- node output\n" << n->output();
    }
    // Nodes end before the ether they are connected to.
    nodes.clear();
    ether.reset();
  }

  // Declared first and therefore destroyed last, after the processes that keep files in it.
  TempDir dir;
  std::unique_ptr<EtherProcess> ether;
  std::string ether_addr;
  std::vector<std::unique_ptr<ChatNodeProcess>> nodes;
};

// Columns in a row follow the order of `fields`, so the indexes used by a caller change when its
// list does.
std::vector<TsharkRow> dissect(const std::string& tshark, const std::string& capture,
                               const std::vector<std::string>& fields, const std::string& home) {
  return testsupport::tsharkFields(tshark, OMBRIX_WIRESHARK_DISSECTOR, capture, fields, home, WAIT_MS);
}

/// The node's one-byte hash (the first byte of its key) as tshark prints it, from its "ready" line.
std::string hashOf(ChatNodeProcess& node) {
  size_t at = node.output().find("ready ");
  std::string hash = at == std::string::npos ? "??" : node.output().substr(at + 6, 2);
  std::transform(hash.begin(), hash.end(), hash.begin(), ::tolower);
  return "0x" + hash;
}

// The null default leaves unlisted pairs without a link, so stations 1 and 3 reach each other only
// through 2.
std::string lineTopology() {
  return R"({"default": null, "links": [
    {"from": 1, "to": 2, "snr": 8.0, "rssi": -80.0, "both": true},
    {"from": 2, "to": 3, "snr": 8.0, "rssi": -80.0, "both": true}]})";
}

}  // namespace

TEST_F(SimulatedMesh, TwoNodesLearnEachOtherFromAdverts) {
  startEther();
  ChatNodeProcess& a = startNode("alice");
  ChatNodeProcess& b = startNode("bob");
  exchangeAdverts({{&a, "alice"}, {&b, "bob"}});
  b.send("path alice");
  EXPECT_TRUE(b.waitFor("path alice 255")) << "learnt by advert: no direct path yet";
}

TEST_F(SimulatedMesh, FloodedTextTeachesPathAndSecondTextGoesDirect) {
  startEther();
  ChatNodeProcess& a = startNode("alice");
  ChatNodeProcess& b = startNode("bob");
  exchangeAdverts({{&a, "alice"}, {&b, "bob"}});

  a.send("msg bob hello by flood");
  // The number is the result of the send: 1 for flood, 2 for direct.
  ASSERT_TRUE(a.waitFor("sent msg 1"));
  ASSERT_TRUE(b.waitFor("msg alice hello by flood"));
  ASSERT_TRUE(a.waitFor("delivered bob"));
  // Waiting here matters for the next step: a second text sent before the path is known would be
  // flooded as well.
  ASSERT_TRUE(a.waitFor("path bob 0")) << "the returned path: a direct neighbour";

  a.send("msg bob hello direct");
  ASSERT_TRUE(a.waitFor("sent msg 2"));
  ASSERT_TRUE(b.waitFor("msg alice hello direct"));
  // Asks for two occurrences because the first delivery is still in the output.
  ASSERT_TRUE(a.waitFor("delivered bob", 2));
  EXPECT_EQ(a.count("timeout"), 0u);
}

TEST_F(SimulatedMesh, TextsAcrossARepeaterInALine) {
  startEther(lineTopology());
  ChatNodeProcess& a = startNode("alice");
  // Started second to become station 2, the middle of the line.
  ChatNodeProcess& r = startNode("relay", {{"CHAT_NODE_REPEAT", "1"}});
  ChatNodeProcess& b = startNode("bob");
  a.send("advert");
  // Bob sends his own advert after this one has arrived, so the two do not compete for the relay.
  ASSERT_TRUE(b.waitFor("contact alice")) << "the relay repeats the advert";
  b.send("advert");
  ASSERT_TRUE(a.waitFor("contact bob"));
  (void)r;

  a.send("msg bob across the hill");
  ASSERT_TRUE(b.waitFor("msg alice across the hill"));
  ASSERT_TRUE(a.waitFor("delivered bob"));
  ASSERT_TRUE(a.waitFor("path bob 1")) << "one hop through the relay";
  // Both ends must know the route before the next text, which goes direct and is acknowledged over
  // the same hop.
  ASSERT_TRUE(b.waitFor("path alice 1")) << "the reciprocal returned path";

  a.send("msg bob along the path");
  ASSERT_TRUE(a.waitFor("sent msg 2"));
  ASSERT_TRUE(b.waitFor("msg alice along the path"));
  ASSERT_TRUE(a.waitFor("delivered bob", 2));
}

TEST_F(SimulatedMesh, ChannelMessageReachesMembersOnly) {
  startEther();
  ChatNodeProcess& a = startNode("alice", {{"CHAT_CHANNEL_KEY", CHANNEL_KEY}});
  ChatNodeProcess& b = startNode("bob", {{"CHAT_CHANNEL_KEY", CHANNEL_KEY}});
  ChatNodeProcess& c = startNode("carol", {{"CHAT_CHANNEL_KEY", CHANNEL_KEY}});
  // Hears the same frames as the members and differs from them in its key alone.
  ChatNodeProcess& outsider = startNode("mallory", {{"CHAT_CHANNEL_KEY", OTHER_KEY}});

  a.send("chan hello members");
  ASSERT_TRUE(a.waitFor("sent chan 1"));
  ASSERT_TRUE(b.waitFor("chan alice: hello members"));
  ASSERT_TRUE(c.waitFor("chan alice: hello members"));
  // The outsider heard the same frame (the members got it); give it time to (not) decode it too.
  outsider.waitFor("chan ", 1, 3000);
  // The wait before this is expected to run out, so its result is not checked; this count decides.
  EXPECT_EQ(outsider.count("chan alice"), 0u);
  EXPECT_EQ(a.count("chan alice"), 0u) << "our own message heard back is a duplicate";
}

TEST_F(SimulatedMesh, LoginAndTaggedRequestAreAnswered) {
  startEther();
  ChatNodeProcess& client = startNode("client");
  // Only the server is given the password; the client passes its attempts in the login command.
  ChatNodeProcess& server = startNode("server", {{"CHAT_PASSWORD", "sesame"}});
  // Only the server advertises: it learns the client from the login itself.
  server.send("advert");
  ASSERT_TRUE(client.waitFor("contact server"));

  client.send("login server wrong");
  // Waits for the refusal before the next try, so the two logins cannot be mixed up.
  ASSERT_TRUE(server.waitFor("login refused"));
  client.send("login server sesame");
  ASSERT_TRUE(server.waitFor("login guest-"));
  // Responses are printed as hex digits: 4F 4B are the ASCII codes of O and K.
  ASSERT_TRUE(client.waitFor("4F4B")) << "the login response ends in OK";
  ASSERT_TRUE(client.waitFor("resp server "));

  client.send("req server C0FFEE");
  ASSERT_TRUE(client.waitFor("sent req "));
  const std::string& out = client.output();
  size_t at = out.find("sent req ");
  // Skips the 9 characters of "sent req " and the send result, then takes 8 hex digits, the four
  // tag bytes. From "sent req 2 88130000" it takes "88130000".
  std::string tag = out.substr(out.find(' ', at + 9) + 1, 8);
  ASSERT_TRUE(server.waitFor(" C0FFEE")) << "the guest's request reached the server";
  // The server answers with the tag followed by the request's own bytes, so the expected line can
  // be put together here.
  ASSERT_TRUE(client.waitFor("resp server " + tag + "C0FFEE")) << "the response carries the request's tag";
}

TEST_F(SimulatedMesh, ACaptureOfAdvertsAndAMessageReadsBackInWiresharkWithTheDissector) {
  std::string tshark = testsupport::findTshark();
  // Skips before any process is started.
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/bootstrap.sh installs it)";
  // The first option records what is sent on the air, the second gives each station a file of what
  // it heard.
  startEther("", {"--pcap", dir / "air.pcap", "--pcap-dir", dir / "heard"});
  ChatNodeProcess& a = startNode("alice");
  ChatNodeProcess& b = startNode("bob");
  exchangeAdverts({{&a, "alice"}, {&b, "bob"}});
  a.send("msg bob hello capture");
  ASSERT_TRUE(b.waitFor("msg alice hello capture"));
  ASSERT_TRUE(a.waitFor("delivered bob"));
  // A record is written once its frame is over; stopping the ether writes what is left.
  kill(ether->process().pid(), SIGTERM);
  // The captures may be read only after the ether has ended, since it writes its last records on
  // the way out.
  ASSERT_EQ(ether->process().waitExit(WAIT_MS), 0) << ether->output();

  const std::string alice = hashOf(a), bob = hashOf(b);
  std::vector<TsharkRow> sent =
      dissect(tshark, dir / "air.pcap",
              {"ombrix.payload_type", "ombrix.advert.name", "ombrix.advert.type", "ombrix.dest_hash",
               "ombrix.src_hash", "ombrix.mac", "ombrix.path.hash_size", "loratap.channel.sf",
               "ombrix.loratap.cr", "loratap.syncword"},
              dir.path());
  // Without this check an empty capture would pass through the loop below with no field compared.
  ASSERT_FALSE(sent.empty());
  std::vector<std::string> advertisers;
  bool text = false, reply = false;
  for (const TsharkRow& r : sent) {
    EXPECT_EQ(r[7], "8");
    EXPECT_EQ(r[8], "5") << "coding rate 4/5";
    EXPECT_EQ(r[9], "0x12");
    EXPECT_EQ(r[6], "1") << "one-byte path hashes";
    // Type 4 is an advert, 2 a text, 8 a returned path and 3 a plain acknowledgement.
    if (r[0] == "4") {
      advertisers.push_back(r[1]);
      EXPECT_EQ(r[2], "1") << "a chat node";
    }
    if (r[0] == "2" && r[3] == bob && r[4] == alice) {
      text = true;
      // The field is printed as hex digits, two for each byte.
      EXPECT_EQ(r[5].size(), 4u) << "a two-byte MAC: " << r[5];
    }
    // The acknowledgement comes back in a returned path, or on its own.
    if ((r[0] == "8" && r[3] == alice && r[4] == bob) || r[0] == "3") reply = true;
  }
  // Sorting makes the check independent of sending order. The exact comparison still fails if an
  // advert is missing or appears twice.
  std::sort(advertisers.begin(), advertisers.end());
  EXPECT_EQ(advertisers, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(text) << "the text from alice to bob";
  EXPECT_TRUE(reply) << "bob's acknowledgement";

  // What bob heard, with the link's RSSI and SNR (the ether's default link: -70 dBm, 10 dB).
  bool heard_text = false;
  // Bob was started second, so station 2 is his.
  for (const TsharkRow& r :
       dissect(tshark, dir / "heard/station-2.pcap",
               {"ombrix.payload_type", "ombrix.src_hash", "loratap.rssi.packet", "loratap.rssi.snr"},
               dir.path())) {
    EXPECT_NE(r[1], bob) << "a station does not hear itself";
    EXPECT_EQ(r[2], "69") << "-139 + 69 = -70 dBm";
    // 40 quarter steps are 40 / 4 = 10 dB.
    EXPECT_EQ(r[3], "40") << "10 dB in quarter dB";
    heard_text = heard_text || (r[0] == "2" && r[1] == alice);
  }
  EXPECT_TRUE(heard_text);
}
