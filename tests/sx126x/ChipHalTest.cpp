// The driver on hardware layers bound to chip objects of their own, one per node context, on a clock
// the test moves: each transmission reaches only its own chip, and DIO1 reaches only its own handler.
#include <ChipHal.h>
#include <NodeContext.h>
#include <SX1262.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

/// Time that moves only when the node waits or reads it (a microsecond a reading, so that the
/// driver's busy waits end).
struct SteppedTime : platform::TimeSource {
  uint64_t now_ns = 1000000000;
  uint64_t monotonicNanos() override { return now_ns += 1000; }
  void sleepMicros(uint64_t us) override { now_ns += us * 1000u; }
};

struct FramesSent : simradio::ChipHost {
  std::vector<simradio::AirFrame> sent;
  void onPinChange(int, int) override {}
  void onTransmit(const simradio::AirFrame& frame) override { sent.push_back(frame); }
  void onTransmitCut(uint32_t, uint64_t) override {}
};

int dio1_rises[2] = {};

/// A node's radio: its own time, context, chip and hardware layer under the driver.
struct ChipNode {
  SteppedTime time;
  platform::NodeContext context{time};
  FramesSent host;
  simradio::Sx1262Chip chip;
  ChipHal hal;
  Module module;
  SX1262 radio;

  explicit ChipNode(uint64_t seed)
      : chip(host, seed), hal(chip, context, 2, 3, 4), module(&hal, 1, 4, 2, 3), radio(&module) {}
};

TEST(ChipHal, EachDriverRunsOnItsOwnChipAndSeesOnlyItsOwnInterrupts) {
  ChipNode nodes[2]{ChipNode(1), ChipNode(2)};
  void (*const handlers[2])() = {[] { dio1_rises[0]++; }, [] { dio1_rises[1]++; }};
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(nodes[i].radio.begin(869.618f, 62.5f, 8, 5, 0x12, 22, 16, 1.8f, false), RADIOLIB_ERR_NONE);
    nodes[i].radio.setPacketReceivedAction(handlers[i]);
  }
  const uint8_t payload[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(nodes[0].radio.startTransmit(payload, sizeof(payload)), RADIOLIB_ERR_NONE);
  // Well past the frame's time on the air (about 120 ms at SF8, 62.5 kHz), a millisecond at a time.
  for (int ms = 0; ms < 1000 && dio1_rises[0] == 0; ms++) {
    for (ChipNode& n : nodes) n.hal.delay(1);
  }
  EXPECT_EQ(dio1_rises[0], 1);
  EXPECT_EQ(dio1_rises[1], 0);
  ASSERT_EQ(nodes[0].host.sent.size(), 1u);
  const simradio::AirFrame& frame = nodes[0].host.sent[0];
  EXPECT_EQ(std::vector<uint8_t>(frame.payload, frame.payload + frame.len),
            std::vector<uint8_t>(payload, payload + sizeof(payload)));
  EXPECT_TRUE(nodes[1].host.sent.empty());
}

}  // namespace
