// Waking only for what a driver can notice: a chip run from wake-up to wake-up (and from its
// transactions) must show the same pins at the same times and answer every read as a chip that
// runs each event on time.
#include <functional>
#include <string>
#include <vector>

#include "ChipHarness.h"

namespace simtest {
namespace {

using namespace simradio;

/// One driver action at a time after the scenario starts.
struct Step {
  uint64_t at;
  std::function<void(ChipHarness&)> act;
};

struct Scenario {
  std::string name;
  uint16_t irqMask, dio1Mask;
  uint32_t rxTimeout;  // SetRx timeout, 0xFFFFFF for continuous
  bool stopTimerOnPreamble;
  std::vector<Step> steps;
  uint64_t length;
  uint16_t finalIrq;  // what the driver reads at the end
};

struct Outcome {
  std::vector<RecordingHost::PinChange> pins;
  std::vector<uint16_t> reads;
  int wakeUps = 0;
};

/// Moves h to `to`, either through every event (eager) or only through the chip's wake-ups.
int runTo(ChipHarness& h, uint64_t to, bool eager) {
  int wakes = 0;
  for (;;) {
    uint64_t next = eager ? h.chip.nextEvent() : h.chip.nextWake();
    if (next > to) break;
    h.now = std::max(h.now, next);
    h.chip.advance(h.now);
    wakes++;
  }
  h.now = to;
  if (eager) h.chip.advance(to);
  return wakes;
}

Outcome play(const Scenario& s, bool eager) {
  ChipHarness h;
  h.configure();
  h.cmd({0x9F, uint8_t(s.stopTimerOnPreamble)});
  h.cmd({0x08, uint8_t(s.irqMask >> 8), uint8_t(s.irqMask), uint8_t(s.dio1Mask >> 8), uint8_t(s.dio1Mask), 0,
         0, 0, 0});
  h.cmd({0x82, uint8_t(s.rxTimeout >> 16), uint8_t(s.rxTimeout >> 8), uint8_t(s.rxTimeout)});
  h.host.pins.clear();
  Outcome out;
  uint64_t t0 = h.now;
  for (const Step& step : s.steps) {
    out.wakeUps += runTo(h, t0 + step.at, eager);
    step.act(h);
  }
  out.wakeUps += runTo(h, t0 + s.length, eager);
  out.reads.push_back(h.irq());
  for (auto& p : h.host.pins) p.at -= t0;
  out.pins = h.host.pins;
  return out;
}

Step arrive(uint64_t at, uint8_t sync_msb, double rssi, uint8_t len = 10) {
  return {at, [=](ChipHarness& h) {
            AirFrame f = ChipHarness::frame(Bytes(len, 0x5A));
            f.syncMsb = sync_msb;
            h.chip.arrive(h.now, f, rssi, 10.0);
          }};
}

/// Reads the IRQ status (what a driver's isReceiving does) and records it.
Step readIrq(uint64_t at, std::vector<uint16_t>& into) {
  return {at, [&into](ChipHarness& h) { into.push_back(h.irq()); }};
}

TEST(ChipWakeUps, OnlyNoticeableEventsWakeAndEverythingElseReadsTheSame) {
  const uint64_t SYM = 1024000;  // SF7 at 125 kHz
  const uint16_t ALL_RX = 0x0276;
  std::vector<uint16_t> reads;  // filled by the readIrq steps of the run being played
  const uint64_t FRAME = timeOnAirNs(defaultLora(), 10);
  std::vector<Scenario> table = {
      {"a clean frame, read in its preamble, header and payload",
       ALL_RX,
       irq::RX_DONE,
       0xFFFFFF,
       false,
       {arrive(0, 0x14, -80), readIrq(2 * SYM, reads), readIrq(7 * SYM, reads), readIrq(15 * SYM, reads),
        readIrq(22 * SYM, reads)},
       FRAME + 5 * SYM,
       irq::PREAMBLE_DETECTED | irq::HEADER_VALID | irq::RX_DONE},
      {"another network's frame, then one of ours that the modem turns to at the foreign sync word",
       ALL_RX,
       irq::RX_DONE | irq::HEADER_ERR,
       0xFFFFFF,
       false,
       {arrive(0, 0x34, -80), arrive(10 * SYM, 0x14, -79), readIrq(13 * SYM, reads)},
       FRAME + 15 * SYM,
       irq::PREAMBLE_DETECTED | irq::HEADER_ERR},
      {"an equal interferer during the header: a header error, then a clean frame",
       ALL_RX,
       irq::RX_DONE | irq::HEADER_ERR,
       0xFFFFFF,
       false,
       {arrive(0, 0x14, -80), arrive(15 * SYM, 0x14, -81), readIrq(19 * SYM, reads),
        arrive(FRAME + 20 * SYM, 0x14, -80)},
       2 * FRAME + 30 * SYM,
       irq::PREAMBLE_DETECTED | irq::HEADER_ERR | irq::HEADER_VALID | irq::RX_DONE},
      {"preamble and header mapped to DIO1",
       ALL_RX,
       irq::RX_DONE | irq::PREAMBLE_DETECTED | irq::HEADER_VALID,
       0xFFFFFF,
       false,
       {arrive(0, 0x14, -80), readIrq(6 * SYM, reads)},
       FRAME + 2 * SYM,
       irq::PREAMBLE_DETECTED | irq::HEADER_VALID | irq::RX_DONE},
      {"single reception whose timer the preamble stops",
       ALL_RX,
       irq::RX_DONE | irq::TIMEOUT,
       640,  // 10 ms
       true,
       {arrive(SYM, 0x14, -80), readIrq(12 * SYM, reads)},
       FRAME + 20 * SYM,
       irq::PREAMBLE_DETECTED | irq::HEADER_VALID | irq::RX_DONE},
      {"single reception that times out before a late frame's preamble is detected",
       ALL_RX,
       irq::RX_DONE | irq::TIMEOUT,
       192,  // 3 ms
       false,
       {arrive(SYM, 0x14, -80), readIrq(10 * SYM, reads)},
       FRAME + 20 * SYM,
       irq::TIMEOUT},
  };
  for (const Scenario& s : table) {
    SCOPED_TRACE(s.name);
    reads.clear();
    Outcome eager = play(s, true);
    std::vector<uint16_t> eager_reads = reads;
    reads.clear();
    Outcome lazy = play(s, false);
    ASSERT_EQ(lazy.pins.size(), eager.pins.size());
    for (size_t i = 0; i < eager.pins.size(); i++) {
      EXPECT_EQ(lazy.pins[i].at, eager.pins[i].at) << "pin change " << i;
      EXPECT_EQ(lazy.pins[i].pin, eager.pins[i].pin);
      EXPECT_EQ(lazy.pins[i].level, eager.pins[i].level);
    }
    EXPECT_EQ(reads, eager_reads);
    EXPECT_EQ(lazy.reads, eager.reads);
    EXPECT_EQ(eager.reads.back(), s.finalIrq);
    EXPECT_LE(lazy.wakeUps, eager.wakeUps);
  }
}

TEST(ChipWakeUps, AReceivedFrameWakesOnceWhenOnlyRxDoneDrivesDio1) {
  ChipHarness h;
  h.configure();
  h.listen();  // everything logged, only RxDone on DIO1
  h.chip.arrive(h.now, ChipHarness::frame(Bytes(10, 1)), -80.0, 10.0);
  uint64_t end = h.now + timeOnAirNs(defaultLora(), 10);
  EXPECT_EQ(h.chip.nextWake(), end);  // preamble, sync word and header pass without a wake-up
  EXPECT_LT(h.chip.nextEvent(), end);
  h.now = end;
  h.chip.advance(end);
  EXPECT_EQ(h.chip.pin(PIN_DIO1), 1);
  EXPECT_EQ(h.irq() & 0x0016, irq::RX_DONE | irq::PREAMBLE_DETECTED | irq::HEADER_VALID);
}

TEST(ChipWakeUps, APollingDriverLeavesCommandEndsToItsReadsExceptAFrameLeavingForTheAir) {
  ChipHarness h;
  h.configure();
  h.listen();
  Bytes read = {0x12, 0, 0, 0};
  Bytes in(read.size());
  h.chip.transfer(h.now, read.data(), read.size(), in.data());
  EXPECT_EQ(h.chip.nextWake(false), h.now + 2000);  // BUSY falls after the command
  EXPECT_EQ(h.chip.nextWake(true), NEVER);          // a driver reading BUSY sees it then
  h.settle();
  Bytes tx = {0x83, 0, 0, 0};
  h.chip.transfer(h.now, tx.data(), tx.size(), in.data());
  EXPECT_NE(h.chip.nextWake(true), NEVER);  // the frame must leave on time
}

TEST(ChipWakeUps, ALongBusyPeriodWakesEvenForAPollingDriverWhichMaySleepThroughIt) {
  ChipHarness h;
  h.configure();
  Bytes calibrate = {0x89, 0x7F};
  Bytes in(calibrate.size());
  h.chip.transfer(h.now, calibrate.data(), calibrate.size(), in.data());
  EXPECT_GT(h.chip.busyEnd(), h.now + 1000000);  // calibration takes milliseconds
  EXPECT_EQ(h.chip.nextWake(true), h.chip.busyEnd());
}

}  // namespace
}  // namespace simtest
