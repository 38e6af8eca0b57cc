// Where the chip model follows a real chip in the less travelled corners: the status after a wake-up,
// the thresholds of a channel scan, and transmissions cut short.
#include <algorithm>

#include "AirPhysics.h"
#include "ChipHarness.h"

namespace simtest {
namespace {

using namespace simradio;

// `sleepConfig` becomes the second byte of the 0x84 frame, and `firstStatus` is the status that
// the first 0x80 command after the wake-up must read back.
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
    // The chip already answers 0xA2 before it sleeps, so a later 0xAA can only come from the
    // wake-up and not from the harness's own start-up.
    EXPECT_EQ(h.cmd({0x80, 0x00})[1], 0xA2);
    Bytes sleep = {0x84, c.sleepConfig}, in(2);
    h.chip.transfer(h.now, sleep.data(), sleep.size(), in.data());
    h.runFor(MS);
    Bytes nop = {0x00};
    h.chip.transfer(h.now, nop.data(), 1, in.data());
    EXPECT_EQ(in[0], 0xFF);  // the wake-up transaction itself is lost
    h.settle();
    EXPECT_EQ(h.cmd({0x80, 0x00})[1], c.firstStatus);
    // The failure shows once: the second command reads 0xA2 after a cold wake-up just as after a
    // warm one.
    EXPECT_EQ(h.cmd({0x80, 0x00})[1], 0xA2);
  }
}

// `detPeak` and `detMin` go into the 0x88 frame as they are. `snr` is the frame's SNR in dB at the
// receiver.
struct CadCase {
  const char* what;
  uint8_t detPeak, detMin;
  double snr;
  bool detected;
};

// Each count above a reference threshold raises the required SNR by 1 dB, and the larger of the
// two offsets decides. Peak 25 needs -10 + 4 = -6 dB, so -7 fails and -6 passes. With peak 17 and
// minimum 14 the offsets are -4 and +4, which again gives -6 dB. Only when both thresholds drop by
// 4 does the limit reach -14 dB.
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
    // At SF8 a symbol lasts 2.048 ms, so the 8 preamble symbols alone cover about 16 ms and the
    // 4-symbol scan falls inside the frame. The SNR is then all that separates the cases.
    h.chip.arrive(h.now, ChipHarness::frame(Bytes(20, 0x42), p), -127.0, c.snr);
    h.cmd({0x08, 0x01, 0x80, 0x01, 0x80, 0, 0, 0, 0});
    h.cmd({0x88, 0x02, c.detPeak, c.detMin, 0x00, 0x00, 0x00, 0x00});  // 4 symbols
    h.cmd({0xC5});
    while (!h.chip.pin(PIN_DIO1) && h.chip.nextEvent() != NEVER) h.step();
    uint16_t f = h.irq();
    // The loop also stops when no event is left, so this check must hold before a missing
    // CAD_DETECTED can count as a scan that found nothing.
    EXPECT_TRUE(f & irq::CAD_DONE);
    EXPECT_EQ(bool(f & irq::CAD_DETECTED), c.detected);
  }
}

// The reference peak is the spreading factor plus 13: 18 for SF5, 20 for SF7, 25 for SF12. With
// the minimum held at 10, two counts more must cost exactly 2 dB at each factor.
TEST(ChipScan, TheRequiredSnrMovesWithTheSpreadingFactorsReference) {
  for (int sf = 5; sf <= 12; sf++) {
    SCOPED_TRACE(sf);
    EXPECT_DOUBLE_EQ(cadRequiredSnrDb(sf, uint8_t(sf + 13), 10), demodFloorDb(sf));
    EXPECT_DOUBLE_EQ(cadRequiredSnrDb(sf, uint8_t(sf + 15), 10), demodFloorDb(sf) + 2.0);
  }
}

// `command` is a whole frame with its opcode, and each one takes the chip out of transmission.
struct StopCase {
  const char* what;
  Bytes command;
};

TEST(ChipTransmission, StoppingBeforeTheLastSymbolTellsTheMediumHowLongTheFrameWasOnTheAir) {
  const StopCase cases[] = {{"standby", {0x80, 0x00}},
                            {"sleep", {0x84, 0x04}},
                            {"reception", {0x82, 0, 0, 0}},
                            {"frequency synthesis", {0xC1}},
                            {"a scan", {0xC5}}};
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    ChipHarness h;
    h.configure();
    // 20 payload bytes give 55.25 symbols of 1.024 ms, about 56.6 ms, so a stop after 5 ms is far
    // from the end.
    h.cmd({0x8C, 0x00, 0x08, 0x00, 20, 0x01, 0x00});
    h.cmd({0x83, 0x00, 0x00, 0x00});
    // The frame goes out when BUSY falls, which is where `cmd` returns, so the 5 ms that follow
    // are exactly its time on the air.
    ASSERT_EQ(h.host.sent.size(), 1u);
    h.runFor(5 * MS);
    Bytes in(c.command.size());
    // The command bypasses `cmd`, so no time passes before the checks: the cut must be reported
    // within the transfer itself, not when the new mode is reached.
    h.chip.transfer(h.now, c.command.data(), c.command.size(), in.data());
    ASSERT_EQ(h.host.cuts.size(), 1u);
    EXPECT_EQ(h.host.cuts[0].first, h.host.sent[0].seq);
    EXPECT_EQ(h.host.cuts[0].second, 5 * MS);
  }
}

TEST(ChipTransmission, ATxTimeoutCutsTheFrameAndACompleteFrameIsNotCut) {
  ChipHarness h;
  h.configure();
  h.cmd({0x8C, 0x00, 0x08, 0x00, 20, 0x01, 0x00});
  h.cmd({0x83, 0x00, 0x02, 0x80});  // 640 x 15.625 us = 10 ms, well before the frame's end
  h.runFor(timeOnAirNs(defaultLora(), 20));
  ASSERT_EQ(h.host.cuts.size(), 1u);
  // The timer counts from the start of the frame, so the time reported is the timeout itself with
  // no switching time added.
  EXPECT_EQ(h.host.cuts[0].second, 10 * MS);

  h.cmd({0x83, 0x00, 0x00, 0x00});
  h.runFor(timeOnAirNs(defaultLora(), 20) + MS);
  // The second frame had no timeout and ended 1 ms ago. Standby now finds nothing on the air, so
  // the number of cuts must stay at one.
  h.cmd({0x80, 0x00});
  EXPECT_EQ(h.host.sent.size(), 2u);
  EXPECT_EQ(h.host.cuts.size(), 1u);
}

// `Garbled` is a reception that ends without a CRC error but with a payload other than the one
// sent. It needs a frame without CRC.
enum class Heard { Nothing, PreambleOnly, HeaderError, CrcError, Garbled, Intact };

// The order of the tests matters. Flags accumulate during a reception, so the error flags come
// before RX_DONE, which may be set along with CRC_ERR, and the preamble flag comes last because it
// is also set when a frame got further.
Heard whatWasHeard(ChipHarness& h, uint16_t flags, const Bytes& sent) {
  if (flags & irq::HEADER_ERR) return Heard::HeaderError;
  if (flags & irq::CRC_ERR) return Heard::CrcError;
  if (flags & irq::RX_DONE) return h.received() == sent ? Heard::Intact : Heard::Garbled;
  return (flags & irq::PREAMBLE_DETECTED) ? Heard::PreambleOnly : Heard::Nothing;
}

// `crcOn` applies to both the frame and the receiver, so the two always agree on the format.
struct CutCase {
  const char* what;
  double cutAtSymbols;  // after the frame began
  bool crcOn;
  Heard heard;
};

TEST(ChipReception, AFrameCutShortEndsEarlyAtTheReceiver) {
  // SF7, 125 kHz, preamble 8: detection after 5 symbols, sync word checked after 12.25, header
  // over after 20.25; the frame of 20 payload bytes ends after 55.25.
  const CutCase cases[] = {
      {"before the preamble is detected", 3, true, Heard::Nothing},
      {"between the preamble and the sync word", 9, true, Heard::PreambleOnly},
      {"in the header", 16, true, Heard::HeaderError},
      {"in the payload", 30, true, Heard::CrcError},
      {"in the payload of a frame without CRC", 30, false, Heard::Garbled},
      {"after its last symbol", 56, true, Heard::Intact},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.what);
    ChipHarness h;
    LoraParams p = defaultLora();
    p.crcOn = c.crcOn;
    h.configure(p);
    h.listen();
    AirFrame f = ChipHarness::frame(Bytes(20, 0x5A), p);
    // Sender and sequence number together identify the frame that a later cut refers to.
    f.sender = 4;
    f.seq = 17;
    uint64_t start = h.now, toa = timeOnAirNs(p, 20);
    // For example, 30 symbols of 1.024 ms are 30.72 ms.
    uint64_t on_air = secondsToNanos(c.cutAtSymbols * symbolSeconds(p));
    h.chip.arrive(h.now, f, -90.0, 5.0);
    h.runFor(on_air);
    h.chip.cutShort(h.now, 3, 17, on_air / 2);  // another station's frame: ignored
    h.chip.cutShort(h.now, 4, 17, on_air);
    // In the last case the cut comes at 56 symbols, after the frame's 55.25. A plain `toa -
    // on_air` would wrap around in unsigned arithmetic; `max` turns it into 0, and only the extra
    // millisecond is run.
    h.runFor(std::max(toa, on_air) - on_air + MS);
    uint16_t flags = h.irq();
    Heard heard = whatWasHeard(h, flags, Bytes(20, 0x5A));
    EXPECT_EQ(int(heard), int(c.heard)) << "IRQ flags 0x" << std::hex << flags;
    if (flags & irq::RX_DONE) {
      // The receiver took the length from the header and listened to the end of it.
      auto rise = std::find_if(h.host.pins.begin(), h.host.pins.end(), [](const RecordingHost::PinChange& c) {
        return c.pin == PIN_DIO1 && c.level;
      });
      ASSERT_NE(rise, h.host.pins.end());
      // DIO1 carries RxDone only, so its first rise dates the end of reception: 55.25 symbols
      // after the start, even when the frame was cut at 30.
      EXPECT_EQ(rise->at, start + toa);
    }
  }
}

// The wanted frame's last 5 preamble symbols begin after 3 symbols, about 3.07 ms. The interferer
// is on the air from 0.5 to 1 ms only, so the receiver can still lock on.
TEST(ChipReception, AnInterfererCutBeforeTheWantedFramesCriticalPartDoesNoHarm) {
  ChipHarness h;
  h.configure();
  h.listen();
  AirFrame wanted = ChipHarness::frame(Bytes(20, 0x11)), other = ChipHarness::frame(Bytes(20, 0x22));
  wanted.sender = 1;
  other.sender = 2;
  h.chip.arrive(h.now, wanted, -90.0, 5.0);
  h.runFor(MS / 2);
  h.chip.arrive(h.now, other, -90.0, 5.0);  // as strong: fatal if it stayed on the air
  h.runFor(MS / 2);
  // The duration counts from the interferer's own start, hence 0.5 ms and not 1 ms. Its sequence
  // number was left at its initial value, which is given here as 0.
  h.chip.cutShort(h.now, 2, 0, MS / 2);  // gone after 1 ms, before the last 5 preamble symbols
  h.runFor(timeOnAirNs(defaultLora(), 20) + MS);
  uint16_t flags = h.irq();
  ASSERT_TRUE(flags & irq::RX_DONE);
  EXPECT_FALSE(flags & irq::CRC_ERR);
  EXPECT_EQ(h.received(), Bytes(20, 0x11));
}

}  // namespace
}  // namespace simtest
