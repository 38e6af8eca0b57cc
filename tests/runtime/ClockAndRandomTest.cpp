// Wall clock, unique timestamps and bounded random numbers.
#include <gtest/gtest.h>

#include <cstring>

#include "RNG.h"
#include "helpers/GetrandomRNG.h"
#include "helpers/StdRNG.h"
#include "helpers/portduino/PortduinoRTCClock.h"

namespace {

// Time stands still until a test changes it, which makes the base class's unique timestamps
// predictable to the second.
class ManualClock : public mesh::RTCClock {
 public:
  uint32_t now = 1000;
  uint32_t getCurrentTime() override { return now; }
  void setCurrentTime(uint32_t t) override { now = t; }
};

/// Hands out a fixed 32-bit value as its random bytes.
class FixedRNG : public mesh::RNG {
 public:
  uint32_t value = 0;
  void random(uint8_t* dest, size_t count) override {
    // Lowest byte first, repeating every four bytes: on a little-endian host a 32-bit draw reads
    // back as exactly the chosen value.
    for (size_t i = 0; i < count; i++) dest[i] = uint8_t(value >> (8 * (i % 4)));
  }
};

}  // namespace

// A unique time is the clock's time or the last one handed out plus one, whichever is larger. Set
// back to 500 after 1002, the clock gives 1003; standing at 1003 it gives 1004; at 2000 it has
// overtaken the count and is used as it is.
TEST(RTCClock, UniqueTimesIncreaseWithinASecondAndAcrossASetBack) {
  ManualClock clock;
  EXPECT_EQ(clock.getCurrentTimeUnique(), 1000u);
  EXPECT_EQ(clock.getCurrentTimeUnique(), 1001u);
  EXPECT_EQ(clock.getCurrentTimeUnique(), 1002u);
  clock.setCurrentTime(500);
  EXPECT_EQ(clock.getCurrentTimeUnique(), 1003u);
  clock.now = 1003;
  EXPECT_EQ(clock.getCurrentTimeUnique(), 1004u);
  clock.now = 2000;
  EXPECT_EQ(clock.getCurrentTimeUnique(), 2000u);
}

TEST(PortduinoRTCClock, SetTimeIsReadBackAndCanGoBackwards) {
  PortduinoRTCClock clock;
  uint32_t host = clock.getCurrentTime();
  clock.setCurrentTime(1700000000u);
  uint32_t t = clock.getCurrentTime();
  // The clock runs on after being set, so the checks leave a few seconds of room instead of asking
  // for equality.
  EXPECT_GE(t, 1700000000u);
  EXPECT_LE(t, 1700000002u);
  uint32_t before = clock.getCurrentTimeUnique();
  clock.setCurrentTime(1600000000u);
  EXPECT_LT(clock.getCurrentTime(), 1600000003u);
  EXPECT_EQ(clock.getCurrentTimeUnique(), before + 1);
  EXPECT_GT(host, 1600000000u);  // starts from the host's own time
}

TEST(RNG, NextIntStaysInItsRange) {
  FixedRNG rng;
  for (uint32_t v : {0u, 1u, 9u, 10u, 12345u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    rng.value = v;
    uint32_t r = rng.nextInt(10, 20);
    EXPECT_GE(r, 10u);
    EXPECT_LT(r, 20u);
    // The draw is reduced modulo the width of the range: 12345 gives 10 + 5 = 15, and 0x7FFFFFFF
    // gives 17.
    EXPECT_EQ(r, 10u + v % 10u);
  }
  EXPECT_EQ(rng.nextInt(5, 5), 5u);  // an empty range gives its start instead of dividing by zero
  EXPECT_EQ(rng.nextInt(9, 3), 9u);
  StdRNG fast;
  fast.begin(42);
  for (int i = 0; i < 1000; i++) {
    uint32_t r = fast.nextInt(10, 20);
    ASSERT_TRUE(r >= 10 && r < 20) << r;
  }
}

TEST(RNG, SeededSourceRepeatsAndKernelSourceFillsEverything) {
  StdRNG a;
  uint8_t x[16], y[16];
  a.begin(7);
  a.random(x, sizeof(x));
  // Seeding again with the same number restarts the sequence, so both buffers must match.
  a.begin(7);
  a.random(y, sizeof(y));
  EXPECT_EQ(memcmp(x, y, sizeof(x)), 0);

  GetrandomRNG kernel;
  uint8_t big[4096] = {};
  kernel.random(big, sizeof(big));
  int zeros = 0;
  for (uint8_t b : big) zeros += b == 0;
  EXPECT_LT(zeros, 64);  // about 16 expected; an unfilled tail would show as thousands
}
