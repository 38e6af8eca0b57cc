// Where the chip model follows a real chip in the less travelled corners: the status after a wake-up,
// the thresholds of a channel scan, and transmissions cut short.
#include "AirPhysics.h"
#include "ChipHarness.h"

namespace simtest {
namespace {

using namespace simradio;

struct WakeCase {
  const char* what;
  uint8_t sleepConfig;
  uint8_t firstStatus;
};

TEST(ChipWake, OnlyAColdWakeUpShowsTheFailedFirstCommandOfAStartUp) {
  const WakeCase cases[] = {{"warm", 0x04, 0xA2}, {"cold", 0x00, 0xAA}};
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.what);
    ChipHarness h;
    h.configure();
    EXPECT_EQ(h.cmd({0x80, 0x00})[1], 0xA2);
    Bytes sleep = {0x84, c.sleepConfig}, in(2);
    h.chip.transfer(h.now, sleep.data(), sleep.size(), in.data());
    h.runFor(MS);
    Bytes nop = {0x00};
    h.chip.transfer(h.now, nop.data(), 1, in.data());
    EXPECT_EQ(in[0], 0xFF);  // the wake-up transaction itself is lost
    h.settle();
    EXPECT_EQ(h.cmd({0x80, 0x00})[1], c.firstStatus);
    EXPECT_EQ(h.cmd({0x80, 0x00})[1], 0xA2);
  }
}

struct CadCase {
  const char* what;
  uint8_t detPeak, detMin;
  double snr;
  bool detected;
};

TEST(ChipScan, DetectionFollowsTheThresholdsOfSetCadParams) {
  // SF8: demodulation floor -10 dB, reference thresholds 21 and 10.
  const CadCase cases[] = {
      {"reference thresholds, at the floor", 21, 10, -10.0, true},
      {"reference thresholds, below the floor", 21, 10, -10.5, false},
      {"peak 4 above the reference, 3 dB above the floor", 25, 10, -7.0, false},
      {"peak 4 above the reference, 4 dB above the floor", 25, 10, -6.0, true},
      {"a lower peak alone does not reach below the floor", 17, 10, -10.5, false},
      {"both 4 below the reference find weaker frames", 17, 6, -13.5, true},
      {"a raised minimum wins over a lower peak", 17, 14, -7.0, false},
      {"a raised minimum, signal strong enough", 17, 14, -6.0, true},
  };
  for (const CadCase& c : cases) {
    SCOPED_TRACE(c.what);
    ChipHarness h;
    LoraParams p = defaultLora();
    p.sf = 8;
    h.configure(p);
    h.chip.arrive(h.now, ChipHarness::frame(Bytes(20, 0x42), p), -127.0, c.snr);
    h.cmd({0x08, 0x01, 0x80, 0x01, 0x80, 0, 0, 0, 0});
    h.cmd({0x88, 0x02, c.detPeak, c.detMin, 0x00, 0x00, 0x00, 0x00});  // 4 symbols
    h.cmd({0xC5});
    while (!h.chip.pin(PIN_DIO1) && h.chip.nextEvent() != NEVER) h.step();
    uint16_t f = h.irq();
    EXPECT_TRUE(f & irq::CAD_DONE);
    EXPECT_EQ(bool(f & irq::CAD_DETECTED), c.detected);
  }
}

TEST(ChipScan, TheRequiredSnrMovesWithTheSpreadingFactorsReference) {
  for (int sf = 5; sf <= 12; sf++) {
    SCOPED_TRACE(sf);
    EXPECT_DOUBLE_EQ(cadRequiredSnrDb(sf, uint8_t(sf + 13), 10), demodFloorDb(sf));
    EXPECT_DOUBLE_EQ(cadRequiredSnrDb(sf, uint8_t(sf + 15), 10), demodFloorDb(sf) + 2.0);
  }
}

}  // namespace
}  // namespace simtest
