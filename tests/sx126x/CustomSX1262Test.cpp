// Packet activity from the chip's flags, radio parameters, boosted gain, and the whole-frame bus layer.
#include <SPI.h>

#include <cstring>

#include "Rig.h"
#include "helpers/portduino/WholeFrameHal.h"

namespace {

// Bits of the interrupt status. The clear mask 3C used below is these three, 04 + 10 + 20, plus
// bit 08.
constexpr uint16_t PREAMBLE = 0x0004, HEADER_VALID = 0x0010, HEADER_ERR = 0x0020;

TEST(Activity, HeaderErrorEndsActivityAtOnceAndClearsTheFlags) {
  Rig r;
  r.listen();
  r.chip.irq = PREAMBLE | HEADER_ERR;
  EXPECT_FALSE(r.radio.isReceiving());
  // One status read (12) is followed by one clear (02), so the stale preamble flag cannot start a
  // new allowance on the next call.
  EXPECT_EQ(describe(r.chip.frames), describe(parseFrames("12 00 00 00\n02 00 3C")));
  EXPECT_EQ(r.chip.irq, 0);
}

TEST(Activity, PreambleWithoutHeaderCountsFor66Ms) {
  Rig r;
  r.listen();
  r.chip.irq = PREAMBLE;
  EXPECT_TRUE(r.radio.isReceiving());
  // The limit is inclusive: activity still counts at 66 ms and ends at 67. The allowance runs from
  // the first call that saw the preamble, not from the moment the flag was set.
  r.advanceMs(66);
  EXPECT_TRUE(r.radio.isReceiving());
  r.advanceMs(1);
  r.chip.frames.clear();
  EXPECT_FALSE(r.radio.isReceiving());
  // Only the preamble bit is cleared here; the header bits are left alone.
  EXPECT_EQ(describe(r.chip.frames), describe(parseFrames("12 00 00 00\n02 00 04")));
  EXPECT_EQ(r.chip.irq, 0);
  // A fresh preamble starts a fresh allowance.
  r.chip.irq = PREAMBLE;
  EXPECT_TRUE(r.radio.isReceiving());
}

TEST(Activity, ValidHeaderCountsUntilThePacketEndsOrItsTimeIsUp) {
  Rig r;
  r.listen();
  r.chip.irq = PREAMBLE | HEADER_VALID;
  EXPECT_TRUE(r.radio.isReceiving());
  r.advanceMs(3934);
  EXPECT_TRUE(r.radio.isReceiving());
  r.chip.irq = 0;  // read and cleared
  // Seeing no flags also has to forget the start time. Otherwise the second packet below would be
  // measured from the first and be over at once.
  EXPECT_FALSE(r.radio.isReceiving());

  r.chip.irq = PREAMBLE | HEADER_VALID;
  EXPECT_TRUE(r.radio.isReceiving());
  r.advanceMs(3935);
  r.chip.frames.clear();
  EXPECT_FALSE(r.radio.isReceiving());  // a missed end of packet
  EXPECT_EQ(describe(r.chip.frames), describe(parseFrames("12 00 00 00\n02 00 3C")));
  // The time-out cleared the flags, so this call finds a quiet channel instead of starting another
  // 3934 ms.
  EXPECT_FALSE(r.radio.isReceiving());
}

TEST(Activity, QuietChannel) {
  Rig r;
  r.listen();
  EXPECT_FALSE(r.radio.isReceiving());
}

TEST(SetParams, StartUpValuesGiveTheLongPreambleAndItsDurations) {
  Rig r;
  r.start();
  EXPECT_TRUE(r.wrapper.setParams(869.618f, 62.5f, 8, 5));
  EXPECT_EQ(r.radio.getPreambleLength(), 32);
  PacketMillis d = r.wrapper.calcMaxPacketMillis(8, 62.5f, 5, 32);
  // The driver must hold the same durations the calculation gives, since its activity limits
  // depend on them.
  EXPECT_EQ(r.radio.getPreambleMillis(), d.preambleMillis);
  EXPECT_EQ(r.radio.getMaxPayloadMillis(), d.payloadMillis);
  EXPECT_EQ(d.preambleMillis, 182u);
  EXPECT_EQ(d.payloadMillis, 2130u);
}

TEST(SetParams, OtherSettingsReachTheChipAndTheTimings) {
  Rig r;
  r.start();
  EXPECT_TRUE(r.wrapper.setParams(915.0f, 250.0f, 10, 7));
  // The frequency word is 915 MHz * 2^25 / 32 MHz = 915 * 2^20 = 0x39300000.
  EXPECT_EQ(describe({r.chip.rf_frequency}), "39 30 00 00\n");
  // The bytes are SF10, the code for 250 kHz, coding rate 4/7 and low data rate optimisation off,
  // as a symbol lasts only 1024 / 250 = 4.1 ms.
  EXPECT_EQ(describe({r.chip.modulation}), "0A 05 03 00\n");
  EXPECT_EQ(r.radio.getPreambleLength(), 16);
  EXPECT_EQ(countOpcode(r.chip.frames, {0x98, 0xE1, 0xE9}), 1);  // moved by more than 20 MHz
  PacketMillis d = r.wrapper.calcMaxPacketMillis(10, 250.0f, 7, 16);
  EXPECT_EQ(r.radio.getMaxPayloadMillis(), d.payloadMillis);
}

TEST(SetParams, RefusedValueIsReportedAndTimingsFollowWhatTheDriverHolds) {
  Rig r;
  r.start();
  // A false result does not mean that nothing changed: the bandwidth stays at 62.5 kHz while the
  // new spreading factor is taken. The timings must match this mixture, with the 16-symbol
  // preamble of SF9.
  EXPECT_FALSE(r.wrapper.setParams(869.618f, 100.0f, 9, 5));  // 100 kHz is not a LoRa bandwidth
  EXPECT_FLOAT_EQ(r.radio.getBandwidth(), 62.5f);
  EXPECT_EQ(r.radio.getSpreadingFactor(), 9);
  PacketMillis d = r.wrapper.calcMaxPacketMillis(9, 62.5f, 5, 16);
  EXPECT_EQ(r.radio.getPreambleMillis(), d.preambleMillis);
  EXPECT_EQ(r.radio.getMaxPayloadMillis(), d.payloadMillis);
  // Each of these three calls has one value out of range: spreading factor, frequency, then coding
  // rate.
  EXPECT_FALSE(r.wrapper.setParams(869.618f, 62.5f, 13, 5));
  EXPECT_FALSE(r.wrapper.setParams(1200.0f, 62.5f, 8, 5));
  EXPECT_FALSE(r.wrapper.setParams(869.618f, 62.5f, 8, 9));
  EXPECT_TRUE(r.wrapper.setParams(869.618f, 7.0f, 8, 5));  // rounds to 7.8 kHz
}

TEST(BoostedGain, ReportsTheDriverResultAndReadsTheRegisterBack) {
  Rig r;
  r.start();
  EXPECT_TRUE(r.wrapper.getRxBoostedGainMode());
  EXPECT_TRUE(r.wrapper.setRxBoostedGainMode(false));
  EXPECT_EQ(r.chip.regs[0x08AC], 0x94);
  EXPECT_FALSE(r.wrapper.getRxBoostedGainMode());
  // The fake answers with the status left by earlier commands, so the first call below sees the 5.
  // Its write then sets the status back to 1, which is why the same call succeeds the second time.
  r.chip.cmd_status = 5;  // the chip reports an execution failure
  EXPECT_FALSE(r.wrapper.setRxBoostedGainMode(true));
  EXPECT_TRUE(r.wrapper.setRxBoostedGainMode(true));
  EXPECT_TRUE(r.wrapper.getRxBoostedGainMode());
}

/// Records each bus transfer and answers with its bytes plus one.
class EchoChip : public SPIChip {
 public:
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool) override {
    // The bytes are copied before any reply is written, so the record stays right when in and out
    // are one buffer.
    sent.emplace_back(out, out + len);
    for (size_t i = 0; i < len; i++) in[i] = uint8_t(out[i] + 1);
    return 0;
  }
  std::vector<Frame> sent;
};

TEST(WholeFrameHal, OneTransactionIsOneBusTransfer) {
  SPIClass bus;
  EchoChip chip;
  SpiAccess::install(bus, &chip);
  WholeFrameHal hal(bus, SPISettings(2000000, MSBFIRST, SPI_MODE0));

  uint8_t out[4] = {0x1D, 0x08, 0xAC, 0x00}, in[4] = {};
  hal.spiTransfer(out, sizeof(out), in);
  EXPECT_EQ(describe(chip.sent), "1D 08 AC 00\n");
  EXPECT_EQ(Frame(in, in + 4), (Frame{0x1E, 0x09, 0xAD, 0x01}));
  // The reply must not leak into the caller's output buffer when a separate input buffer is given.
  EXPECT_EQ(Frame(out, out + 4), (Frame{0x1D, 0x08, 0xAC, 0x00}));

  // With one buffer for both directions, the reply replaces what was sent.
  uint8_t same[2] = {0x80, 0x00};
  hal.spiTransfer(same, sizeof(same), same);
  EXPECT_EQ(Frame(same, same + 2), (Frame{0x81, 0x01}));

  hal.spiTransfer(nullptr, 2, in);   // read-only: zeros go out
  hal.spiTransfer(out, 2, nullptr);  // write-only: the reply is dropped
  // Four calls gave four transfers; the last two are checked by index.
  ASSERT_EQ(chip.sent.size(), 4u);
  EXPECT_EQ(describe({chip.sent[2], chip.sent[3]}), "00 00\n1D 08\n");
}

}  // namespace
