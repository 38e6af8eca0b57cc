/*
 * Builds a whole radio stack in memory for a test: the driver's Module talks to FakeHal, which
 * works on FakeSx1262, where the test reads the logged frames and sets the chip's behaviour.
 * start() comes before any traffic check, since it initialises the driver and then empties the
 * log; listen() goes on to arm reception. The free functions load expected frames and search
 * recorded ones.
 */
#pragma once
// The driver and its adapter on the fake chip, plus a board that counts transmissions.
#include <gtest/gtest.h>

#include "FakeSx1262.h"
#include "MainBoard.h"
#include "helpers/radiolib/CustomSX1262Wrapper.h"

class CountingBoard : public mesh::MainBoard {
 public:
  uint16_t getBattMilliVolts() override { return 0; }
  const char* getManufacturerName() const override { return "test"; }
  void onBeforeTransmit() override { before_tx++; }
  void onAfterTransmit() override { after_tx++; }
  void reboot() override {}
  void idle(uint32_t) override {}
  uint8_t getStartupReason() const override { return startup_reason; }

  int before_tx = 0, after_tx = 0;
  uint8_t startup_reason = 0;
};

struct Rig {
  // Declaration order is construction order: hal, mod, radio and wrapper are each handed members
  // declared above them, so chip has to stay first and wrapper last.
  FakeSx1262 chip;
  FakeHal hal{&chip};
  Module mod{&hal, FakeHal::PIN_NSS, FakeHal::PIN_DIO1, FakeHal::PIN_RESET, FakeHal::PIN_BUSY};
  CustomSX1262 radio{&mod};
  CountingBoard board;
  CustomSX1262Wrapper wrapper{radio, board};

  /// std_init and the adapter's begin, then a clean frame log.
  void start() {
    ASSERT_TRUE(radio.std_init(nullptr));
    wrapper.begin();
    chip.frames.clear();
  }
  /// Starts start() and continuous reception.
  void listen() {
    start();
    uint8_t buf[255];
    ASSERT_EQ(wrapper.recvRaw(buf, sizeof(buf)), 0);
    ASSERT_TRUE(wrapper.isInRecvMode());
    chip.frames.clear();
  }
  void advanceMs(uint64_t ms) { hal.step(ms * 1000); }
};

inline std::vector<Frame> fixture(const std::string& section) {
  auto frames = fixtureFrames(OMBRIX_FIXTURES_DIR "/sx126x/traffic.frames", section);
  EXPECT_FALSE(frames.empty()) << "no fixture section " << section;
  return frames;
}

inline std::vector<Frame> concat(std::vector<Frame> a, const std::vector<Frame>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline int countOpcode(const std::vector<Frame>& frames, const Frame& prefix) {
  int n = 0;
  for (const Frame& f : frames) {
    // The size check keeps std::equal from reading past the end of a frame shorter than the
    // prefix.
    if (f.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), f.begin())) n++;
  }
  return n;
}
