// The console port and frame transport in a program of their own (a node stand-in that echoes
// frames, or raw bytes), with the console hook loaded from a shared object.
#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "support/Subprocess.h"

using namespace linktest;
using testsupport::Subprocess;

namespace {

const std::string ECHO = std::string(OMBRIX_BIN_DIR) + "/companion-link-echo";
constexpr const char* BANNER = "serial: framed rpc v1\r\n";

Subprocess* startEcho(const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{ECHO};
  argv.insert(argv.end(), args.begin(), args.end());
  auto* p = new Subprocess(argv, withConsoleHook(), true);
  EXPECT_TRUE(p->waitFor(BANNER)) << p->output();
  return p;
}

TEST(LinkEndToEnd, TwoFramesInOneWriteAreBothAnsweredWithoutWaitingForTheIdleBound) {
  std::unique_ptr<Subprocess> node(startEcho());
  uint64_t start = platform::monotonicMillis();
  node->writeStdin(toNode("first") + toNode("second"));
  ASSERT_TRUE(node->waitFor(fromNode("first") + fromNode("second"))) << node->output();
  // One frame per pass; an idle wait between the two would take the full 5000 ms.
  EXPECT_LT(platform::monotonicMillis() - start, 4000u);
}

TEST(LinkEndToEnd, CompanionFrameSplitAroundAConsoleFrameArrivesIntact) {
  std::unique_ptr<Subprocess> node(startEcho());
  std::string frame = toNode("hello");
  node->writeStdin(frame.substr(0, 5) + console(5, "ping") + frame.substr(5));
  EXPECT_TRUE(node->waitFor(console(5, "pong"))) << node->output();
  EXPECT_TRUE(node->waitFor(fromNode("hello"))) << node->output();

  // A marker that breaks off is data: its '<' still opens a frame.
  node->writeStdin(bytes({0xF5, 0x54}) + toNode("Z"));
  EXPECT_TRUE(node->waitFor(fromNode("Z"))) << node->output();
}

TEST(LinkEndToEnd, BrokenMarkersReachReadersUnchangedAndALoneMarkerByteAfterTheStall) {
  std::unique_ptr<Subprocess> node(startEcho({"raw"}));
  node->writeStdin(bytes({0xF5, 0x54, '<'}));
  EXPECT_TRUE(node->waitFor(std::string(BANNER) + bytes({0xF5, 0x54, '<'}))) << node->output();

  uint64_t start = platform::monotonicMillis();
  node->writeStdin(bytes({0xF5}));
  ASSERT_TRUE(node->waitFor(std::string(BANNER) + bytes({0xF5, 0x54, '<', 0xF5})));
  uint64_t waited = platform::monotonicMillis() - start;
  EXPECT_GE(waited, 1000u);
  EXPECT_LT(waited, 4000u) << "released only at the idle bound";
}

}  // namespace
