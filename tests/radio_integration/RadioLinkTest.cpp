// A frame sent by one node process's driver is received by another's, through the ether.
#include <gtest/gtest.h>

#include <string>

#include "support/EtherProcess.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

using testsupport::EtherProcess;
using testsupport::Subprocess;
using testsupport::TempDir;

namespace {

// Runs a receiver and a sender as separate processes and compares the printed results with the
// frame and the link settings.
TEST(RadioLink, FrameArrivesWithItsBytesLengthRssiAndSnr) {
  TempDir dir;
  EtherProcess ether(
      {"--topology", dir.write("topology.json", R"({"default": {"snr": 6.5, "rssi": -95.0}})")});
  const std::string& addr = ether.addr();
  ASSERT_FALSE(addr.empty()) << ether.output();

  // The receiver must report that it is listening before the sender starts, or the single frame
  // could pass unheard.
  Subprocess receiver({RADIO_PEER, "recv"}, {{"TAMRIN_NODE_ID", "2"}, {"TAMRIN_ETHER", addr}});
  ASSERT_TRUE(receiver.waitFor("listening\n", 60000)) << receiver.output();

  // 64 hex digits make 32 bytes, the length both sides must report.
  const std::string frame = "11223344556677889900AABBCCDDEEFF0102030405060708090A0B0C0D0E0F10";
  Subprocess sender({RADIO_PEER, "send", frame}, {{"TAMRIN_NODE_ID", "1"}, {"TAMRIN_ETHER", addr}});
  EXPECT_EQ(sender.waitExit(60000), 0) << sender.output();
  EXPECT_NE(sender.output().find("sent 32\n"), std::string::npos) << sender.output();

  EXPECT_EQ(receiver.waitExit(60000), 0) << receiver.output();
  // The signal values must be those of the topology's default link, -95.0 and 6.5, the latter
  // printed with two decimals.
  EXPECT_NE(receiver.output().find("recv len=32 data=" + frame + " rssi=-95.0 snr=6.50\n"), std::string::npos)
      << receiver.output() << "\nether:\n"
      << ether.output();
}

}  // namespace
