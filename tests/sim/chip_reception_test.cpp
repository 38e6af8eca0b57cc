// The chip model's receiver and transmitter against synthetic time: IRQ order and timing, packet
// status, what it cannot hear, collisions and capture, half duplex, scans and RSSI.
#include <map>

#include "AirPhysics.h"
#include "ChipHarness.h"

namespace simtest {
namespace {

using namespace simradio;

// `crcOk` means that CRC_ERR was not set; a packet with a bad CRC is still recorded, with its
// data.
struct Reception {
  Bytes data;
  bool crcOk;
};

/// Runs until `until`, collecting every reception (and clearing its IRQs) on the way.
struct Collector {
  std::vector<Reception> packets;
  int headerErrors = 0;
  // Maps an IRQ bit to the time it was first seen. Entries are not removed when the chip's flags
  // are cleared, so a second phase of a test needs a fresh collector.
  std::map<uint16_t, uint64_t> firstSeen;

  // Steps from event to event and reads the flags after each one, so an IRQ gets the time of the
  // event that raised it.
  void run(ChipHarness& h, uint64_t until) {
    while (h.chip.nextEvent() <= until) {
      h.step();
      // Taken before the flags are read, because commands use up simulated time.
      uint64_t t = h.now;
      uint16_t f = h.irq();
      // Shifting 0x8000 left gives 0 in 16 bits, which ends the loop after all 16 flags.
      for (uint16_t bit = 1; bit; bit = uint16_t(bit << 1)) {
        if ((f & bit) && !firstSeen.count(bit)) firstSeen[bit] = t;
      }
      if (f & irq::RX_DONE) packets.push_back({h.received(), !(f & irq::CRC_ERR)});
      if (f & irq::HEADER_ERR) headerErrors++;
      // Without this, RX_DONE would still be set at the next event and the same packet would be
      // counted twice.
      if (f & (irq::RX_DONE | irq::HEADER_ERR)) h.cmd({0x02, 0x43, 0xFF});
    }
    // The commands above may have carried the clock past `until`. The subtraction is unsigned and
    // would wrap around, so that case runs for 0.
    h.runFor(until > h.now ? until - h.now : 0);
  }
};

TEST(ChipReception, IrqsComeInOrderAtTheirTimesAndPacketStatusMatchesTheLink) {
  ChipHarness h;
  h.configure();
  h.listen();
  LoraParams p = defaultLora();
  double tsym = symbolSeconds(p);
  Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint64_t t0 = h.now;
  h.chip.arrive(t0, ChipHarness::frame(payload), -80.0, 7.5);
  Collector c;
  c.run(h, t0 + timeOnAirNs(p, 10) + MS);

  ASSERT_EQ(c.packets.size(), 1u);
  EXPECT_EQ(c.packets[0].data, payload);
  EXPECT_TRUE(c.packets[0].crcOk);
  const uint64_t TOL = 20000;  // 20 us of command time around each event
  // For an IRQ that never came, `firstSeen[]` yields 0, which lands far outside the tolerance, so
  // these checks also prove that each IRQ occurred. The preamble is due after 5.12 ms and the
  // header after 20.25 symbols, 20.736 ms.
  EXPECT_NEAR(double(c.firstSeen[irq::PREAMBLE_DETECTED] - t0), 5 * tsym * 1e9, TOL);
  EXPECT_NEAR(double(c.firstSeen[irq::HEADER_VALID] - t0), (8 + 4.25 + 8) * tsym * 1e9, TOL);
  EXPECT_NEAR(double(c.firstSeen[irq::RX_DONE] - t0), double(timeOnAirNs(p, 10)), TOL);
  EXPECT_EQ(timeOnAirNs(p, 10), 41216000u);  // (8 + 4.25 + 8 + 4 blocks x 5) symbols of 1.024 ms

  Bytes status = h.cmd({0x14, 0, 0, 0, 0});
  // RSSI bytes hold minus twice the dBm value: 80 x 2 = 160.
  EXPECT_EQ(status[4], 160);                  // SignalRssiPkt: the link's -80 dBm
  EXPECT_EQ(int8_t(status[3]), 30);           // SnrPkt: 7.5 dB in quarter dB
  // With an SNR of 7.5 dB the noise lies at -87.5 dBm. The two powers add up to -79.29 dBm, and
  // twice that rounds to 159.
  EXPECT_EQ(status[2], 159);                  // RssiPkt: signal plus noise, -79.3 dBm
  EXPECT_EQ(h.cmd({0xC0, 0})[1], 0x54);       // still in RX (continuous), data available
  Bytes stats = h.cmd({0x10, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(stats[3], 1);
}

TEST(ChipReception, Dio1RisesOnlyForMappedIrqs) {
  ChipHarness h;
  h.configure();
  h.listen();  // everything logged, only RxDone on DIO1
  h.host.pins.clear();
  h.chip.arrive(h.now, ChipHarness::frame({9}), -80.0, 10.0);
  uint64_t done = h.now + timeOnAirNs(defaultLora(), 1);
  // A 1-byte frame lasts 25.25 symbols, about 25.9 ms. One millisecond before its end the header,
  // over at 20.7 ms, has long been logged.
  h.runFor(done - h.now - MS);
  EXPECT_EQ(h.chip.pin(PIN_DIO1), 0);  // preamble and header are logged but not mapped
  EXPECT_TRUE(h.irq() & irq::HEADER_VALID);
  h.runFor(2 * MS);
  EXPECT_EQ(h.chip.pin(PIN_DIO1), 1);
  // Clears RxDone alone. The preamble and header flags stay set, yet DIO1 must fall because they
  // are not mapped to it.
  h.cmd({0x02, 0x00, 0x02});
  EXPECT_EQ(h.chip.pin(PIN_DIO1), 0);
}

TEST(ChipReception, SingleReceptionTimesOutInTimerStepsAndTheTimerStopsOnASyncWord) {
  ChipHarness h;
  h.configure();
  h.listen(640);  // 640 x 15.625 us = 10 ms
  uint64_t started = h.now;
  Collector c;
  c.run(h, started + 20 * MS);
  // The tolerance is 200 us here because the start is noted when the harness has begun listening,
  // and the timer runs from the chip's own switch to RX.
  EXPECT_NEAR(double(c.firstSeen[irq::TIMEOUT] - started), 10.0 * MS, 200000);  // plus the RX switch
  EXPECT_EQ(h.cmd({0xC0, 0})[1], 0x26);  // back in STDBY_RC, command timeout

  // A TIMEOUT flag left over from the first part would be picked up by the second collector and
  // fail its check.
  h.cmd({0x02, 0x43, 0xFF});
  h.listen(1280);  // 20 ms: the sync word of a frame starting 1 ms later ends after 13.5 ms
  h.runFor(MS);
  // The 3-byte frame lasts 30.25 symbols, about 31 ms, and so ends some 32 ms after listening
  // began. A 20 ms timer that kept running would abort it; the packet arrives only if the sync
  // word stops the timer.
  h.chip.arrive(h.now, ChipHarness::frame({1, 2, 3}), -80.0, 10.0);
  Collector d;
  d.run(h, h.now + 100 * MS);
  EXPECT_EQ(d.packets.size(), 1u);
  EXPECT_EQ(d.firstSeen.count(irq::TIMEOUT), 0u);
  EXPECT_EQ(h.cmd({0xC0, 0})[1], 0x24);  // single mode ends in the fallback mode with data available
}

// The fields describe the frame sent. The receiver keeps the default settings in each case, so one
// difference at a time is tested.
struct Mismatch {
  const char* what;
  LoraParams lora;
  uint32_t freq;
  double snr;
  uint8_t sync_msb;
  bool preamble_seen;
};

TEST(ChipReception, FramesItCannotDemodulateAreNotReceived) {
  LoraParams sf8 = defaultLora(), bw250 = defaultLora(), iq = defaultLora();
  sf8.sf = 8;
  bw250.bwCode = 0x05;
  iq.invertIq = true;
  const Mismatch cases[] = {
      {"other spreading factor", sf8, FREQ_HZ, 10, 0x14, false},
      {"other bandwidth", bw250, FREQ_HZ, 10, 0x14, false},
      {"inverted IQ", iq, FREQ_HZ, 10, 0x14, false},
      {"50 kHz off", defaultLora(), FREQ_HZ + 50000, 10, 0x14, false},
      {"below the SF7 floor of -7.5 dB", defaultLora(), FREQ_HZ, -7.75, 0x14, false},
      {"other sync word", defaultLora(), FREQ_HZ, 10, 0x34, true},
  };
  for (const Mismatch& m : cases) {
    SCOPED_TRACE(m.what);
    ChipHarness h;
    h.configure();
    h.listen();
    AirFrame f = ChipHarness::frame({1, 2, 3}, m.lora, m.freq);
    // The sync word is not among the LoRa parameters, so it is set on the finished frame.
    f.syncMsb = m.sync_msb;
    h.chip.arrive(h.now, f, -80.0, m.snr);
    Collector c;
    c.run(h, h.now + 200 * MS);
    EXPECT_TRUE(c.packets.empty());
    EXPECT_EQ(c.firstSeen.count(irq::HEADER_VALID), 0u);
    // A wrong sync word shows only after the preamble, so that case still raises
    // PREAMBLE_DETECTED. The other mismatches keep the chip from noticing the frame at all.
    EXPECT_EQ(c.firstSeen.count(irq::PREAMBLE_DETECTED), m.preamble_seen ? 1u : 0u);
  }
}

// The counterpart of the -7.75 dB case above: the SF7 floor is inclusive, so a frame at exactly
// -7.5 dB must arrive intact.
TEST(ChipReception, AtTheFloorItStillDemodulates) {
  ChipHarness h;
  h.configure();
  h.listen();
  h.chip.arrive(h.now, ChipHarness::frame({7}), -124.0, -7.5);
  Collector c;
  c.run(h, h.now + 100 * MS);
  ASSERT_EQ(c.packets.size(), 1u);
  EXPECT_TRUE(c.packets[0].crcOk);
}

// Where `valid` is 0, `survivor` is not compared with anything.
struct Overlap {
  const char* what;
  double rssi_first, rssi_second;
  int valid;        // how many frames arrive intact
  uint8_t survivor; // first payload byte of the intact one
};

// The cases place the capture margin above 3 dB and at no more than 6 dB. It works in both
// directions: a later frame that is strong enough takes the receiver away from the earlier one.
TEST(ChipReception, OverlappingFramesCollideUnlessOneIsStrongerByTheCaptureMargin) {
  const Overlap cases[] = {
      {"equal power", -80, -80, 0, 0},
      {"first 3 dB stronger", -77, -80, 0, 0},
      {"first 6 dB stronger", -74, -80, 1, 0xA1},
      {"second 6 dB stronger", -80, -74, 1, 0xB2},
  };
  for (const Overlap& o : cases) {
    SCOPED_TRACE(o.what);
    ChipHarness h;
    h.configure();
    h.listen();
    uint64_t t0 = h.now;
    h.chip.arrive(t0, ChipHarness::frame({0xA1, 1, 2, 3}), o.rssi_first, 10.0);
    // 2 ms is just under 2 symbols, so the second frame starts within the first one's preamble and
    // overlaps the rest of it, header and payload included.
    h.runFor(2 * MS);
    h.chip.arrive(h.now, ChipHarness::frame({0xB2, 1, 2, 3}), o.rssi_second, 10.0);
    Collector c;
    c.run(h, t0 + 200 * MS);
    int valid = 0;
    for (const Reception& r : c.packets) {
      // A collided frame may still be delivered with a CRC error. Such packets are neither
      // required nor counted.
      if (!r.crcOk) continue;
      valid++;
      EXPECT_EQ(r.data[0], o.survivor);
    }
    EXPECT_EQ(valid, o.valid);
  }
}

TEST(ChipReception, AnInterfererOfAnotherSfIsHarmlessAtEqualPower) {
  ChipHarness h;
  h.configure();
  h.listen();
  LoraParams sf9 = defaultLora();
  sf9.sf = 9;
  h.chip.arrive(h.now, ChipHarness::frame({1, 2, 3}), -80.0, 10.0);
  // Both frames start at the same moment with the same power, which would destroy them both if
  // they shared a spreading factor.
  h.chip.arrive(h.now, ChipHarness::frame({4, 5, 6}, sf9), -80.0, 10.0);
  Collector c;
  c.run(h, h.now + 200 * MS);
  ASSERT_EQ(c.packets.size(), 1u);
  EXPECT_TRUE(c.packets[0].crcOk);
}

TEST(ChipReception, AHeaderLongerThanTheReceiversMaximumIsAHeaderError) {
  ChipHarness h;
  h.configure();
  h.cmd({0x8C, 0x00, 0x08, 0x00, 0x04, 0x01, 0x00});  // at most 4 bytes
  h.listen();
  h.chip.arrive(h.now, ChipHarness::frame({1, 2, 3, 4, 5, 6}), -80.0, 10.0);
  Collector c;
  c.run(h, h.now + 200 * MS);
  EXPECT_TRUE(c.packets.empty());
  EXPECT_EQ(c.headerErrors, 1);
  // The header error count ends in byte 7 of the statistics reply, the count of received packets
  // in byte 3.
  EXPECT_EQ(h.cmd({0x10, 0, 0, 0, 0, 0, 0, 0})[7], 1);  // header errors counted
}

TEST(ChipReception, ImplicitHeaderFramesGiveNoHeaderIrqs) {
  LoraParams p = defaultLora();
  p.implicitHeader = true;
  ChipHarness h;
  h.configure(p);
  // Without a header on the air the receiver can't learn the length, so its own setting must match
  // the 3 bytes sent.
  h.cmd({0x8C, 0x00, 0x08, 0x01, 0x03, 0x01, 0x00});  // implicit, 3 bytes
  h.listen();
  h.chip.arrive(h.now, ChipHarness::frame({7, 8, 9}, p), -80.0, 10.0);
  Collector c;
  c.run(h, h.now + 200 * MS);
  ASSERT_EQ(c.packets.size(), 1u);
  EXPECT_EQ(c.packets[0].data, (Bytes{7, 8, 9}));
  EXPECT_EQ(c.firstSeen.count(irq::HEADER_VALID), 0u);
}

TEST(ChipReception, AFrameWhosePreambleWasMissedIsNotReceived) {
  ChipHarness h;
  h.configure();
  // Standby keeps the receiver off while the frame begins.
  h.cmd({0x80, 0x00});
  uint64_t t0 = h.now;
  h.chip.arrive(t0, ChipHarness::frame({1, 2, 3, 4, 5, 6, 7, 8}), -80.0, 10.0);
  // 4 ms are 3.9 symbols, which leaves 4.1 of the preamble, short of the 5 that detection takes.
  h.runFor(4 * MS);  // fewer than 5 of the 8 preamble symbols are left
  h.listen();
  Collector c;
  c.run(h, t0 + 200 * MS);
  EXPECT_TRUE(c.packets.empty());
}

TEST(ChipReception, ATransmittingChipHearsNothing) {
  ChipHarness h;
  h.configure();
  h.cmd({0x8C, 0x00, 0x08, 0x00, 0x20, 0x01, 0x00});
  h.cmd({0x08, 0x03, 0xFF, 0x00, 0x01, 0, 0, 0, 0});
  h.cmd({0x83, 0x00, 0x00, 0x00});
  ASSERT_EQ(h.host.sent.size(), 1u);
  // The frame is strong, so weakness can't explain its loss. It lasts about 31 ms and lies wholly
  // within the chip's own 32-byte transmission of about 72 ms.
  h.chip.arrive(h.now, ChipHarness::frame({1, 2, 3}), -60.0, 20.0);
  h.runFor(timeOnAirNs(defaultLora(), 32) + MS);
  EXPECT_TRUE(h.irq() & irq::TX_DONE);
  // Listening afterwards shows that the frame was not kept for later: it ended before the receiver
  // came on.
  h.listen();
  Collector c;
  c.run(h, h.now + 200 * MS);
  EXPECT_TRUE(c.packets.empty());
}

// `pa` and `tx_params` are whole frames with their opcodes; `dbm` is the power the medium must be
// told.
struct PaCase {
  Bytes pa, tx_params;
  float dbm;
};

// The power byte is 0x16, or 22, in all three cases, so the radiated power differs through the PA
// setting alone.
TEST(ChipTransmission, StartsWhenBusyFallsAndRadiatesThePowerOfThePaSetting) {
  const PaCase cases[] = {
      {{0x95, 0x04, 0x07, 0x00, 0x01}, {0x8E, 0x16, 0x04}, 22},  // optimal +22
      {{0x95, 0x02, 0x02, 0x00, 0x01}, {0x8E, 0x16, 0x04}, 14},  // same power byte, +14 PA setting
      {{0x95, 0x01, 0x02, 0x00, 0x01}, {0x8E, 0x16, 0x04}, 10},  // the driver's triple for 10 dBm
  };
  for (const PaCase& c : cases) {
    ChipHarness h;
    h.configure();
    h.cmd(c.pa);
    h.cmd(c.tx_params);  // ramp 200 us
    h.cmd({0x8C, 0x00, 0x08, 0x00, 0x03, 0x01, 0x00});
    h.cmd({0x0E, 0x00, 0xCA, 0xFE, 0x42});
    h.cmd({0x08, 0x02, 0x01, 0x00, 0x01, 0, 0, 0, 0});
    Bytes in(4);
    Bytes set_tx = {0x83, 0x00, 0x00, 0x00};
    uint64_t sent_at = h.now;
    h.chip.transfer(h.now, set_tx.data(), 4, in.data());
    EXPECT_EQ(h.chip.pin(PIN_BUSY), 1);  // already high when the transfer returns
    // The medium must not learn of the frame during the switch and the ramp, or receivers would
    // hear it 326 us too early.
    EXPECT_TRUE(h.host.sent.empty());
    h.settle();
    EXPECT_EQ(h.now - sent_at, (126 + 200) * 1000u);  // STDBY_RC to TX plus the PA ramp
    ASSERT_EQ(h.host.sent.size(), 1u);
    const AirFrame& f = h.host.sent[0];
    EXPECT_EQ(f.powerDbm, c.dbm);
    EXPECT_EQ(f.len, 3);
    EXPECT_EQ(f.payload[0], 0xCA);
    EXPECT_EQ(f.freqHz, FREQ_HZ);
    EXPECT_EQ(h.cmd({0xC0, 0})[1], 0x62);  // TX
    // The checks 1 ms before and 1 ms after the computed end bracket TxDone and leave room for the
    // time the status command takes.
    h.runFor(timeOnAirNs(defaultLora(), 3) - MS);
    EXPECT_EQ(h.chip.pin(PIN_DIO1), 0);
    h.runFor(2 * MS);
    EXPECT_EQ(h.chip.pin(PIN_DIO1), 1);
    EXPECT_EQ(h.cmd({0xC0, 0})[1], 0x2C);  // STDBY_RC, TX done
  }
}

TEST(ChipTransmission, CanStartStraightFromReception) {
  ChipHarness h;
  h.configure();
  h.listen();
  h.cmd({0x8E, 0x16, 0x02});  // ramp 40 us
  uint64_t sent_at = h.now;
  Bytes in(4);
  Bytes set_tx = {0x83, 0x00, 0x00, 0x00};
  h.chip.transfer(h.now, set_tx.data(), 4, in.data());
  h.settle();
  // From reception the switch takes 92 us instead of the 126 us from STDBY_RC; the ramp is added
  // in the same way.
  EXPECT_EQ(h.now - sent_at, (92 + 40) * 1000u);
  EXPECT_EQ(h.host.sent.size(), 1u);
}

// `sf` belongs to the frame on the air; the scanning chip stays at SF7.
struct ScanCase {
  const char* what;
  bool on_air_during_scan;
  uint8_t sf;
  bool detected;
};

TEST(ChipScan, DetectsOnlyATransmissionInProgressAndAlwaysRaisesDio1) {
  const ScanCase cases[] = {
      {"frame on the air", true, 7, true},
      {"frame already over", false, 7, false},
      {"frame of another SF", true, 8, false},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    ChipHarness h;
    h.configure();
    LoraParams p = defaultLora();
    p.sf = c.sf;
    h.chip.arrive(h.now, ChipHarness::frame({1, 2, 3, 4}, p), -90.0, 5.0);
    // The frame's whole airtime and 1 ms more pass before the scan, so a chip that remembered old
    // frames would wrongly report a detection.
    if (!c.on_air_during_scan) h.runFor(timeOnAirNs(p, 4) + MS);
    h.cmd({0x08, 0x01, 0x80, 0x01, 0x80, 0, 0, 0, 0});
    // Peak 0x14 is 20, the reference for SF7 (7 + 13), so the thresholds ask for no more than the
    // demodulation floor, and the frame's 5 dB is well above it.
    h.cmd({0x88, 0x02, 0x14, 0x0A, 0x00, 0x00, 0x00, 0x00});  // 4 symbols
    uint64_t start = h.now;
    h.cmd({0xC5});
    while (!h.chip.pin(PIN_DIO1) && h.chip.nextEvent() != NEVER) h.step();
    EXPECT_EQ(h.chip.pin(PIN_DIO1), 1);
    // 83 us of switching plus 4.5 symbols: 4 are scanned and half a symbol follows, 4.691 ms in
    // all. The time is the same whether or not a frame is found.
    EXPECT_NEAR(double(h.now - start), 83000 + 4.5 * 1.024e6, 20000);
    uint16_t f = h.irq();
    EXPECT_TRUE(f & irq::CAD_DONE);
    EXPECT_EQ(bool(f & irq::CAD_DETECTED), c.detected);
    // Only the mode bits are compared; the command status in the lower bits is left out.
    EXPECT_EQ(h.cmd({0xC0, 0})[1] & 0x70, 0x20);  // back in STDBY_RC
  }
}

TEST(ChipScan, RssiInstantaneousIsTheNoiseFloorPlusWhatIsOnTheAir) {
  ChipHarness h;
  h.configure();
  h.listen();
  EXPECT_EQ(h.cmd({0x15, 0, 0})[2], 234);  // -117.0 dBm: thermal noise in 125 kHz, NF 6 dB
  h.chip.arrive(h.now, ChipHarness::frame({1, 2, 3}), -80.0, 10.0);
  h.runFor(MS);
  // The noise floor lies 37 dB below the signal and adds less than 0.001 dB, so the reading is 80
  // x 2 = 160.
  EXPECT_EQ(h.cmd({0x15, 0, 0})[2], 160);
  // The 3-byte frame is over after about 31 ms, and the reading must drop back to the noise floor.
  h.runFor(200 * MS);
  EXPECT_EQ(h.cmd({0x15, 0, 0})[2], 234);
}

TEST(ChipRandom, FreshBitsOnEveryReadInReceptionOnly) {
  ChipHarness h;
  h.configure();
  // Reads four registers from 0x0819 in one go. The first four bytes of the reply are clocked
  // during opcode, address and NOP, and the random data follows.
  auto readRandom = [&h] { return h.cmd({0x1D, 0x08, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00}); };
  Bytes a = readRandom(), b = readRandom();
  EXPECT_EQ(a, b);  // standby: the generator is not sampling
  h.listen();
  std::vector<Bytes> reads;
  for (int i = 0; i < 8; i++) reads.push_back(readRandom());
  int distinct = 0;
  for (int i = 1; i < 8; i++) distinct += reads[i] != reads[i - 1];
  // Eight reads make seven neighbouring pairs. One pair may be equal by chance; a generator that
  // stands still would give 0.
  EXPECT_GE(distinct, 6);
}

}  // namespace
}  // namespace simtest
