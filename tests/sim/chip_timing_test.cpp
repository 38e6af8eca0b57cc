// The chip model's BUSY timing on a clock the test controls: the line is high for the whole of a
// command and of the start-up after a reset, and falls exactly when the datasheet says. (Through
// the library, on the host's clock, a descheduled test thread could not tell "still high" apart.)
#include <gtest/gtest.h>

#include "ChipHarness.h"

namespace {

using simtest::Bytes;
using simtest::ChipHarness;
using simtest::MS;

constexpr uint64_t US = 1000;

TEST(ChipTiming, BusyIsHighWhenTheTransferReturnsAndFallsWhenTheCommandIsDone) {
  ChipHarness h;
  h.configure();
  h.host.pins.clear();
  uint64_t start = h.now;
  Bytes in(2);
  const Bytes calibrate_all = {0x89, 0x7F};
  h.chip.transfer(h.now, calibrate_all.data(), calibrate_all.size(), in.data());
  EXPECT_EQ(h.chip.pin(simradio::PIN_BUSY), 1);
  h.runFor(3500 * US - 1);
  EXPECT_EQ(h.chip.pin(simradio::PIN_BUSY), 1) << "a moment before the calibration is done";
  h.runFor(1);
  EXPECT_EQ(h.chip.pin(simradio::PIN_BUSY), 0);
  ASSERT_EQ(h.host.pins.size(), 2u);
  EXPECT_EQ(h.host.pins[0].pin, simradio::PIN_BUSY);
  EXPECT_EQ(h.host.pins[0].level, 1);
  EXPECT_EQ(h.host.pins[0].at, start);
  EXPECT_EQ(h.host.pins[1].level, 0);
  EXPECT_EQ(h.host.pins[1].at, start + 3500 * US);
}

TEST(ChipTiming, StartsUpLikeTheSiliconAfterAReset) {
  ChipHarness h;
  uint64_t start = h.now;
  h.chip.reset(h.now);
  EXPECT_EQ(h.chip.pin(simradio::PIN_BUSY), 1);
  h.runFor(3 * MS);
  Bytes in(1);
  const Bytes nop = {0x00};
  h.chip.transfer(h.now, nop.data(), nop.size(), in.data());
  EXPECT_EQ(in[0], 0xFF);  // still starting: MISO floats high
  EXPECT_EQ(h.chip.pin(simradio::PIN_BUSY), 1);
  h.settle();
  EXPECT_EQ(h.now, start + 3500 * US);      // the start-up takes 3.5 ms, and the ignored NOP adds nothing
  EXPECT_EQ(h.cmd({0x80, 0x00})[1], 0xAA);  // the first command after start-up shows a failure
  EXPECT_EQ(h.cmd({0x80, 0x00})[1], 0xA2);  // STDBY_RC, command processed
}

}  // namespace
