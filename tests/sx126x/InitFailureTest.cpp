// How start-up reacts to a chip that rejects commands, has no TCXO, or is not there at all.
#include "Rig.h"

namespace {

const Frame TCXO = {0x97};
const Frame CALIBRATE = {0x89, 0x7F};
const Frame REGULATOR = {0x96, 0x01};
const Frame VERSION = {0x1D, 0x03, 0x20};

TEST(InitFailure, RejectedTcxoControlIsRetriedWithoutTcxo) {
  Rig r;
  r.chip.fail_ops[0x97] = 4;  // processing error: shows in the next command's status (-706)
  testing::internal::CaptureStdout();
  EXPECT_TRUE(r.radio.std_init(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(countOpcode(r.chip.frames, TCXO), 1);
  EXPECT_EQ(countOpcode(r.chip.frames, VERSION), 2);  // two begins, each with a reset
  EXPECT_EQ(countOpcode(r.chip.frames, REGULATOR), 1);
  EXPECT_FALSE(r.chip.tcxo_on);
  EXPECT_EQ(r.chip.busy_violations, 0);
}

TEST(InitFailure, TcxoThatNeverStartsFallsBackToTheCrystalInsideBegin) {
  Rig r;
  r.chip.tcxo_missing = true;  // calibration fails with XOSC_START_ERR (-707)
  EXPECT_TRUE(r.radio.std_init(nullptr));
  EXPECT_EQ(countOpcode(r.chip.frames, TCXO), 1);
  EXPECT_EQ(countOpcode(r.chip.frames, CALIBRATE), 2);
  EXPECT_EQ(countOpcode(r.chip.frames, VERSION), 1);
  EXPECT_EQ(r.chip.busy_violations, 0);
}

TEST(InitFailure, OtherFailuresPrintTheStatusAndReportFalse) {
  struct Case {
    const char* name;
    void (*setup)(Rig&);
    const char* message;
  };
  const Case cases[] = {
      {"no chip on the bus", [](Rig& r) { r.hal.absent = true; }, "ERROR: radio init failed: -2\n"},
      {"another chip", [](Rig& r) { r.chip.version = "SX1268 V2F 2F02"; }, "ERROR: radio init failed: -2\n"},
      // Execution failure of every buffer set-up, with and without TCXO.
      {"persistent failure", [](Rig& r) { r.chip.fail_ops[0x8F] = 5; }, "ERROR: radio init failed: -707\n"},
      {"invalid command", [](Rig& r) { r.chip.fail_ops[0x93] = 4; }, "ERROR: radio init failed: -706\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.setup(r);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.radio.std_init(nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
  }
}

TEST(InitFailure, ChipThatAnswersLateIsAskedForStandbyUntilItDoes) {
  Rig r;
  r.chip.silent_after_reset = 4;  // still booting: MISO reads FF
  ASSERT_TRUE(r.radio.std_init(nullptr));
  std::vector<Frame> head(r.chip.frames.begin(), r.chip.frames.begin() + 7);
  EXPECT_EQ(describe(head), describe(parseFrames("00\n80 00\n00\n80 00\n00\n80 00\n1D 03 20 00 00*16")));
}

TEST(InitFailure, BusyStuckHighTimesOutInsteadOfHanging) {
  Rig r;
  r.start();
  r.chip.busy_until_us = ~0ull;
  const uint8_t frame[] = {1, 2, 3};
  EXPECT_FALSE(r.wrapper.startSendRaw(frame, sizeof(frame)));
  EXPECT_EQ(r.board.after_tx, 1);
  EXPECT_FALSE(r.wrapper.isInRecvMode());
}

}  // namespace
