// The exact frames the driver puts on the bus, against what a RadioLib 7.7.1 driver sends.
#include "Rig.h"

namespace {

TEST(Traffic, StdInitConfiguresTheChipFrameByFrame) {
  Rig r;
  ASSERT_TRUE(r.radio.std_init(nullptr));
  EXPECT_EQ(describe(r.chip.frames), describe(fixture("std_init")));
  EXPECT_EQ(r.chip.busy_violations, 0);
  // The fixture covers what was sent; these checks cover the state the chip is left in.
  EXPECT_EQ(r.chip.packet_type, 1);
  EXPECT_EQ(r.chip.regs[0x08AC], 0x96);
  EXPECT_EQ(r.chip.regs[0x08E7], 0x38);
}

TEST(Traffic, AdapterBeginSetsTheLongPreambleForSf8) {
  Rig r;
  ASSERT_TRUE(r.radio.std_init(nullptr));
  r.chip.frames.clear();
  r.wrapper.begin();
  EXPECT_EQ(describe(r.chip.frames), describe(fixture("begin_preamble_32")));
}

TEST(Traffic, ReceiveIsArmedOnceAndAFrameIsReadOncePerInterrupt) {
  Rig r;
  r.start();
  uint8_t buf[255];
  EXPECT_EQ(r.wrapper.recvRaw(buf, sizeof(buf)), 0);
  EXPECT_EQ(describe(r.chip.frames), describe(fixture("startReceive")));
  // Mode 5 in the status byte is reception; 2 is standby on the RC oscillator and 6 is
  // transmission.
  EXPECT_EQ(r.chip.mode, 5);

  // Nothing pending and already receiving: no bus traffic at all.
  r.chip.frames.clear();
  EXPECT_EQ(r.wrapper.recvRaw(buf, sizeof(buf)), 0);
  EXPECT_TRUE(r.chip.frames.empty());

  r.chip.receive({0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, 180, -22, 190);
  // receive() changes the chip's flags behind the hardware layer's back. poll() lets it notice the
  // DIO1 rise and call the interrupt handler, which is how the adapter learns that a packet is
  // waiting.
  r.hal.poll();
  ASSERT_EQ(r.wrapper.recvRaw(buf, sizeof(buf)), 5);
  EXPECT_EQ(Frame(buf, buf + 5), (Frame{0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
  // The call that reads the packet also arms reception again, so both fixtures are expected from a
  // single recvRaw.
  EXPECT_EQ(describe(r.chip.frames), describe(concat(fixture("recv_5"), fixture("startReceive"))));
  EXPECT_EQ(r.wrapper.getPacketsRecv(), 1u);
  // The chip reports RSSI as -dBm * 2 and SNR as dB * 4: 190 gives -95 dBm, while the packet value
  // 180 would give -90, and -22 gives -5.5 dB.
  EXPECT_FLOAT_EQ(r.wrapper.getLastRSSI(), -95.0f);  // the signal RSSI, not the packet RSSI
  EXPECT_FLOAT_EQ(r.wrapper.getLastSNR(), -5.5f);
  EXPECT_EQ(r.wrapper.recvRaw(buf, sizeof(buf)), 0);
  EXPECT_EQ(r.chip.busy_violations, 0);
}

TEST(Traffic, TransmitThenFinish) {
  Rig r;
  // Sending starts from active reception, and listen() has emptied the log, so the comparison
  // below covers the transmit frames alone.
  r.listen();
  const uint8_t frame[] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5};
  ASSERT_TRUE(r.wrapper.startSendRaw(frame, sizeof(frame)));
  EXPECT_EQ(describe(r.chip.frames), describe(fixture("startTransmit_5")));
  EXPECT_EQ(Frame(r.chip.buffer, r.chip.buffer + 5), Frame(frame, frame + 5));
  EXPECT_EQ(r.chip.mode, 6);
  EXPECT_FALSE(r.wrapper.isSendComplete());

  r.chip.finishTransmission();
  // As with reception, completion is seen through the interrupt, so the raised flag needs a poll()
  // before isSendComplete() can turn true.
  r.hal.poll();
  EXPECT_TRUE(r.wrapper.isSendComplete());
  r.chip.frames.clear();
  r.wrapper.onSendFinished();
  EXPECT_EQ(describe(r.chip.frames), describe(fixture("finishTransmit")));
  EXPECT_EQ(r.wrapper.getPacketsSent(), 1u);
  EXPECT_EQ(r.board.before_tx, 1);
  EXPECT_EQ(r.board.after_tx, 1);
  EXPECT_EQ(r.chip.busy_violations, 0);
}

TEST(Traffic, ChannelScanReportsFreeOrActivity) {
  for (bool activity : {false, true}) {
    Rig r;
    r.start();
    r.chip.cad_activity = activity;
    EXPECT_EQ(r.radio.scanChannel(), activity ? RADIOLIB_LORA_DETECTED : RADIOLIB_CHANNEL_FREE);
    // Both outcomes are held to the same fixture: detected activity may change the result but not
    // the bus traffic.
    EXPECT_EQ(describe(r.chip.frames), describe(fixture("scanChannel_sf8")));
    EXPECT_EQ(r.chip.mode, 2);  // left in standby
    EXPECT_EQ(r.chip.busy_violations, 0);
  }
}

TEST(Traffic, RandomTakesFourBytesOfNoiseBits) {
  Rig r;
  r.start();
  // Bit 0 of each register read, first read = bit 0: 0x12 0x34 0x56 0x78.
  for (uint8_t byte : {0x12, 0x34, 0x56, 0x78}) {
    // The upper bits are set on purpose, to show that only bit 0 of each read counts.
    for (int bit = 0; bit < 8; bit++) r.chip.random_samples.push_back(uint8_t(0xF0 | ((byte >> bit) & 1)));
  }
  // The first byte gathered becomes the most significant one, and the limit is large enough to
  // leave the value unreduced.
  EXPECT_EQ(r.radio.random(0x7FFFFFFF), 0x12345678);
  std::vector<Frame> expected;
  for (int i = 0; i < 4; i++) expected = concat(expected, fixture("random_byte"));
  EXPECT_EQ(describe(r.chip.frames), describe(expected));
  EXPECT_EQ(r.chip.regs[0x08E2], 0x01);
  EXPECT_EQ(r.chip.regs[0x08E5], 0x01);
}

TEST(Traffic, RandomOfTheMostNegativeWordStaysInRange) {
  Rig r;
  r.start();
  r.chip.random_samples.assign(32, 0);
  // The eighth read is bit 7 of the first, most significant byte. The magnitude 2147483648 modulo
  // 2147483647 is 1, so the result is not negative.
  r.chip.random_samples[7] = 1;  // 0x80000000
  EXPECT_EQ(r.radio.random(0x7FFFFFFF), 1);
  EXPECT_EQ(r.radio.random(0), 0);
}

TEST(Traffic, SetParamsSendsTheSettingsAndTheLongPreamble) {
  Rig r;
  r.start();
  EXPECT_TRUE(r.wrapper.setParams(869.618f, 62.5f, 8, 5));
  EXPECT_EQ(describe(r.chip.frames), describe(fixture("setParams_869618_62_5_8_5")));
}

TEST(Traffic, ResetAgcSleepsCalibratesAndRestoresTheGain) {
  Rig r;
  r.start();
  r.wrapper.resetAGC();
  // The gain register is read before the chip sleeps because its value, 96, is written back after
  // the calibration.
  EXPECT_EQ(describe(r.chip.frames), describe(parseFrames(R"(
    12 00 00 00       # no packet on the air
    1D 08 AC 00 00    # gain mode to restore
    C0 00 00
    84 04
    00
    80 00
    89 7F
    98 D7 DB
    9D 01
    0D 08 AC 96
    0D 02 9F 01 08 AC
  )")));
  EXPECT_EQ(r.chip.busy_violations, 0);
  // The chip is no longer receiving after the reset, so reception has to be armed again.
  EXPECT_FALSE(r.wrapper.isInRecvMode());
}

}  // namespace
