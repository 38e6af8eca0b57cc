// Routing between real node processes on the simulated medium: three mesh-test-node processes in a
// line, A and C out of each other's range, B repeating between them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/EtherProcess.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

using testsupport::EtherProcess;
using testsupport::Subprocess;
using testsupport::TempDir;

namespace {

// Generous: two busy cores under sanitizers, and LoRa frames take a while on the air.
constexpr int WAIT_MS = 60000;

/// Lines of `out` that start with `prefix`, without it.
std::vector<std::string> linesStarting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

class MeshNodeProcess {
 public:
  MeshNodeProcess(int id, const std::string& ether, const std::filesystem::path& dir, bool repeat) {
    std::filesystem::path fs = dir / ("node" + std::to_string(id));
    std::filesystem::create_directories(fs);
    std::map<std::string, std::string> env = {{"TAMRIN_NODE_ID", std::to_string(id)},
                                              {"TAMRIN_ETHER", ether},
                                              {"TAMRIN_BIND_ADDR", "127.0.0.1"},
                                              {"HOME", dir.string()},
                                              {"MESH_NODE_REPEAT", repeat ? "1" : "0"}};
    _proc = std::make_unique<Subprocess>(
        std::vector<std::string>{OMBRIX_BIN_DIR "/mesh-test-node", "--fsdir", fs.string()}, env, true);
  }

  void send(const std::string& line) { ASSERT_TRUE(_proc->writeStdin(line + "\n")); }

  bool waitFor(const std::string& needle, size_t times = 1, int timeout_ms = WAIT_MS) {
    return _proc->waitForCount(needle, times, timeout_ms);
  }
  size_t count(const std::string& needle) { return _proc->count(needle); }
  /// Gathers output for `ms` more milliseconds.
  void settle(int ms) { _proc->settle(ms); }
  const std::string& output() const { return _proc->output(); }

  /// The public key announced on start.
  std::string key() const {
    auto lines = linesStarting(output(), "ready ");
    return lines.empty() ? "" : lines[0];
  }

 private:
  std::unique_ptr<Subprocess> _proc;
};

class MeshLine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string topology = dir.write("topology.json", R"({"default": null, "links": [
      {"from": 1, "to": 2, "snr": 8.0, "rssi": -80.0, "both": true},
      {"from": 2, "to": 3, "snr": 8.0, "rssi": -80.0, "both": true}]})");
    ether = std::make_unique<EtherProcess>(
        std::vector<std::string>{"--log", dir / "ether.log", "--seed", "1", "--topology", topology}, WAIT_MS);
    const std::string& addr = ether->addr();
    ASSERT_FALSE(addr.empty()) << ether->output();
    for (int id = 1; id <= 3; id++) {
      nodes.push_back(std::make_unique<MeshNodeProcess>(id, addr, dir.path(), id == 2));
      ASSERT_TRUE(nodes.back()->waitFor("ready ")) << nodes.back()->output();
    }
  }

  void TearDown() override {
    if (HasFailure()) {
      for (auto& n : nodes) std::cerr << "---- node output\n" << n->output();
    }
    nodes.clear();
    ether.reset();
  }

  /// Every packet a node handed to a hook or sent on again, it did once only.
  void expectEachPacketHandledOnce(MeshNodeProcess& n) {
    for (const char* kind : {"forward ", "recv "}) {
      std::map<std::string, int> times;
      for (const std::string& rest : linesStarting(n.output(), kind)) {
        std::istringstream in(rest);
        std::string word, hash;
        if (std::string(kind) == "recv ") in >> word >> word >> word;  // route, sender, path
        in >> hash;
        EXPECT_EQ(++times[hash], 1) << kind << hash;
      }
    }
  }

  TempDir dir;
  std::unique_ptr<EtherProcess> ether;
  std::vector<std::unique_ptr<MeshNodeProcess>> nodes;
};

TEST_F(MeshLine, FloodCrossesTheRepeaterAndADirectReplyFollowsItsPath) {
  MeshNodeProcess& a = *nodes[0];
  MeshNodeProcess& b = *nodes[1];
  MeshNodeProcess& c = *nodes[2];
  a.send("peer " + c.key());
  c.send("peer " + a.key());
  ASSERT_TRUE(a.waitFor("peer added"));
  ASSERT_TRUE(c.waitFor("peer added"));

  a.send("flood " + c.key() + " hello over the hill");
  const std::string b_hash = b.key().substr(0, 2);
  ASSERT_TRUE(c.waitFor("recv flood " + a.key().substr(0, 2) + " " + b_hash + " ")) << "B's hash in the path";
  ASSERT_TRUE(c.waitFor(" hello over the hill"));
  ASSERT_TRUE(b.waitFor("forward "));
  // A hears B repeat its own flood and recognises it.
  ASSERT_TRUE(a.waitFor("rx "));

  c.send("direct " + a.key() + " " + b_hash + " and back along the path");
  ASSERT_TRUE(a.waitFor("recv direct " + c.key().substr(0, 2) + " - ")) << "arrives with an empty path";
  ASSERT_TRUE(a.waitFor(" and back along the path"));
  ASSERT_TRUE(b.waitFor("forward ", 2)) << "B passed the direct packet on";

  for (auto& n : nodes) n->settle(1500);  // echoes of the last transmissions
  for (auto& n : nodes) expectEachPacketHandledOnce(*n);
  EXPECT_EQ(a.count("recv "), 1u);
  EXPECT_EQ(c.count("recv "), 1u);
  EXPECT_EQ(b.count("forward "), 2u);
  EXPECT_EQ(a.count("forward "), 0u);
}

}  // namespace
