// The radio adapter: scoring, maximum packet durations, reception, noise floor and listen-before-talk.
#include "Rig.h"

namespace {

// The expected scores fit (snr - floor) / 10 * (1 - len / 256), held between 0 and 1. At SF7 the
// floor is -7.5 dB, so 2.5 dB and 128 bytes give 1 * 0.5; at SF12 it is -20 dB, so -15 dB gives
// 0.5.
TEST(PacketScore, ThresholdsClampAndRange) {
  Rig r;
  struct {
    float snr;
    int sf, len;
    float score;
  } cases[] = {
      {-7.5f, 7, 10, 0.0f},  // exactly at the floor
      {2.5f, 7, 128, 0.5f},  {-20.0f, 12, 0, 0.0f},
      {-15.0f, 12, 0, 0.5f}, {40.0f, 7, 0, 1.0f},  // never above 1
      {-8.0f, 7, 0, 0.0f},   {10.0f, 6, 0, 0.0f},  // below SF7: not scored
      {10.0f, 13, 0, 0.0f},                        // above SF12: not scored either
      {5.0f, 8, 256, 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(r.wrapper.packetScoreInt(c.snr, c.sf, c.len), c.score)
        << "snr " << c.snr << " sf " << c.sf << " len " << c.len;
  }
}

TEST(PacketScore, UsesTheSpreadingFactorTheDriverHolds) {
  Rig r;
  r.start();
  EXPECT_FLOAT_EQ(r.wrapper.packetScore(0.0f, 128), r.wrapper.packetScoreInt(0.0f, 8, 128));
  // Set on the driver directly, past the wrapper, so a copy of the old factor kept in the wrapper
  // would not be updated.
  ASSERT_EQ(r.radio.setSpreadingFactor(12), RADIOLIB_ERR_NONE);
  EXPECT_FLOAT_EQ(r.wrapper.packetScore(0.0f, 128), r.wrapper.packetScoreInt(0.0f, 12, 128));
}

TEST(Preamble, LongForLowSpreadingFactors) {
  for (uint8_t sf = 5; sf <= 12; sf++) {
    EXPECT_EQ(RadioLibWrapper::preambleLengthForSF(sf), sf <= 8 ? 32 : 16) << int(sf);
  }
}

TEST(MaxPacketMillis, RoundsUpAndScalesToTheSlowestCodingRate) {
  Rig r;
  r.start();  // SF8, 62.5 kHz, CR 4/5, preamble 32: 255 bytes take 1 512 448 us
  // The preamble is taken out before scaling because the coding rate does not change its length.
  // Each part is then rounded up to a whole millisecond.
  PacketMillis d = r.wrapper.calcMaxPacketMillis(8, 62.5f, 5, 32);
  EXPECT_EQ(d.preambleMillis, 182u);  // 181 248 us
  EXPECT_EQ(d.payloadMillis, 2130u);  // (1 512 448 - 181 248) * 8 / 5 = 2 129 920 us

  ASSERT_EQ(r.radio.setCodingRate(8), RADIOLIB_ERR_NONE);  // 255 bytes at 4/8: 2 311 168 us
  d = r.wrapper.calcMaxPacketMillis(8, 62.5f, 8, 32);
  EXPECT_EQ(d.payloadMillis, 2130u);  // 2 129 920 us, not scaled
}

TEST(MaxPacketMillis, PreambleLongerThanThePacketDoesNotWrap) {
  Rig r;
  r.start();
  ASSERT_EQ(r.radio.setBandwidth(500.0f), RADIOLIB_ERR_NONE);
  ASSERT_EQ(r.radio.setSpreadingFactor(7), RADIOLIB_ERR_NONE);
  uint32_t total_ms = uint32_t((r.radio.getTimeOnAir(255) + 999) / 1000);
  // Time on air comes from the driver, here a fast SF7 at 500 kHz, while the preamble is computed
  // from the arguments. An SF12 symbol at 7.8 kHz lasts 4096 / 7.8 = about 525 ms, so 255 of them
  // take over two minutes and the subtraction would go below zero.
  PacketMillis d = r.wrapper.calcMaxPacketMillis(12, 7.8f, 5, 255);
  EXPECT_GT(d.preambleMillis, total_ms);
  // The whole packet time stands in for the payload, scaled to 4/8 as usual.
  EXPECT_EQ(d.payloadMillis, uint32_t((r.radio.getTimeOnAir(255) * 8 / 5 + 999) / 1000));
  // A zero bandwidth gives no usable symbol time, so fixed durations are expected instead.
  d = r.wrapper.calcMaxPacketMillis(8, 0.0f, 5, 32);
  EXPECT_EQ(d.preambleMillis, 66u);
  EXPECT_EQ(d.payloadMillis, 3934u);
}

TEST(Receive, FrameLongerThanTheBufferIsTruncated) {
  Rig r;
  r.listen();
  Frame payload;
  for (int i = 0; i < 20; i++) payload.push_back(uint8_t(i));
  r.chip.receive(payload, 100, 40, 100);
  // receive() sets the flags without moving the clock; poll() lets the HAL see DIO1 rise and run
  // the interrupt handler.
  r.hal.poll();
  uint8_t buf[8];
  ASSERT_EQ(r.wrapper.recvRaw(buf, sizeof(buf)), 8);
  EXPECT_EQ(Frame(buf, buf + 8), Frame(payload.begin(), payload.begin() + 8));
  // The expected read is opcode, offset and status slot followed by eight data slots, eleven bytes
  // in all.
  EXPECT_EQ(countOpcode(r.chip.frames, parseFrames("1E 00 00 00*8")[0]), 1);
}

TEST(Receive, FailedReadCountsAsErrorAndYieldsNothing) {
  Rig r;
  r.listen();
  r.chip.receive({1, 2, 3}, 100, 40, 100, /*crc_error=*/true);
  r.hal.poll();
  uint8_t buf[255];
  EXPECT_EQ(r.wrapper.recvRaw(buf, sizeof(buf)), 0);
  EXPECT_EQ(r.wrapper.getPacketsRecvErrors(), 1u);
  EXPECT_EQ(r.wrapper.getPacketsRecv(), 0u);
  // A bad frame must not end listening, or the node would go deaf after the first CRC error.
  EXPECT_TRUE(r.wrapper.isInRecvMode());
}

TEST(Receive, WokenByAPacketReadsItAtOnce) {
  Rig r;
  r.board.startup_reason = 1;
  ASSERT_TRUE(r.radio.std_init(nullptr));
  // The packet goes in before begin(), so the chip already holds it when the wrapper starts.
  r.chip.receive({9, 8, 7}, 100, 40, 100);
  r.wrapper.begin();
  uint8_t buf[255];
  EXPECT_EQ(r.wrapper.recvRaw(buf, sizeof(buf)), 3);
}

TEST(Transmit, FailedStartGoesToStandbyAndEndsTheTransmission) {
  Rig r;
  r.listen();
  // A LoRa packet holds at most 255 bytes, so the driver refuses these 300. The board hooks must
  // still run as a pair.
  uint8_t big[300] = {};
  EXPECT_FALSE(r.wrapper.startSendRaw(big, sizeof(big)));
  EXPECT_EQ(r.board.before_tx, 1);
  EXPECT_EQ(r.board.after_tx, 1);
  EXPECT_EQ(describe(r.chip.frames), describe(parseFrames("00\n80 00")));
  EXPECT_FALSE(r.wrapper.isInRecvMode());
}

// The chip reports power in half-dB steps below zero: -110 dBm is sent as 220. A byte covers 0
// down to -127 dBm.
uint8_t rssiByte(int dbm) { return uint8_t(-2 * dbm); }

TEST(NoiseFloor, AveragesSixtyFourSamplesAndNeverGoesBelowTheMinimum) {
  Rig r;
  r.listen();
  r.chip.rssi_inst = rssiByte(-125);
  r.wrapper.triggerNoiseFloorCalibrate(0);
  // Each loop() takes one sample, and one further call forms the average, 65 calls in all.
  // pollMillis() gives 0 while such work is due and -1 once there is none.
  for (int i = 0; i < NOISE_FLOOR_SAMPLES; i++) {
    EXPECT_EQ(r.wrapper.pollMillis(), 0);
    r.wrapper.loop();
  }
  EXPECT_EQ(r.wrapper.pollMillis(), 0);  // the average is pending
  r.wrapper.loop();
  EXPECT_EQ(r.wrapper.getNoiseFloor(), NOISE_FLOOR_MIN);
  EXPECT_EQ(r.wrapper.pollMillis(), -1);
}

TEST(NoiseFloor, SampleWellAboveTheFloorIsRefused) {
  Rig r;
  r.listen();
  r.chip.rssi_inst = rssiByte(-110);
  // A fresh wrapper already has a sampling round due, so no trigger is needed here.
  for (int i = 0; i <= NOISE_FLOOR_SAMPLES; i++) r.wrapper.loop();
  ASSERT_EQ(r.wrapper.getNoiseFloor(), -110);

  r.wrapper.triggerNoiseFloorCalibrate(0);
  r.chip.rssi_inst = rssiByte(-96);  // 14 dB above
  r.wrapper.loop();
  // A refused sample is retried after 20 ms rather than at once.
  EXPECT_EQ(r.wrapper.pollMillis(), 20);
  r.chip.rssi_inst = rssiByte(-97);  // 13 dB above: still noise
  r.wrapper.loop();
  EXPECT_EQ(r.wrapper.pollMillis(), 0);
}

TEST(NoiseFloor, NoSamplesWhileAPacketIsOnTheAir) {
  Rig r;
  r.listen();
  // Only the flag is set, without a DIO1 edge; the sampler has to ask the chip for it before
  // reading RSSI (opcode 15).
  r.chip.irq = 0x0004;  // preamble
  r.wrapper.loop();
  EXPECT_EQ(r.wrapper.pollMillis(), 20);
  EXPECT_EQ(countOpcode(r.chip.frames, {0x15}), 0);
}

TEST(ListenBeforeTalk, FreeWithoutThresholdOrScan) {
  Rig r;
  r.listen();
  r.chip.rssi_inst = rssiByte(-20);
  EXPECT_FALSE(r.wrapper.isReceiving());
  EXPECT_EQ(countOpcode(r.chip.frames, {0x15}), 0);
  EXPECT_EQ(countOpcode(r.chip.frames, {0xC5}), 0);
}

TEST(ListenBeforeTalk, RssiAboveFloorPlusThresholdIsBusy) {
  Rig r;
  r.listen();
  r.chip.rssi_inst = rssiByte(-110);
  for (int i = 0; i <= NOISE_FLOOR_SAMPLES; i++) r.wrapper.loop();
  // This sets the 10 dB threshold and starts a new round, but the old floor of -110 holds until
  // that round is averaged. The limit is therefore -100 dBm, and only a stronger signal is busy.
  r.wrapper.triggerNoiseFloorCalibrate(10);
  r.chip.rssi_inst = rssiByte(-100);  // at floor + threshold: free
  EXPECT_FALSE(r.wrapper.isReceiving());
  r.chip.rssi_inst = rssiByte(-99);
  EXPECT_TRUE(r.wrapper.isReceiving());
}

TEST(ListenBeforeTalk, ScanDecidesAndReceptionIsRestarted) {
  for (bool activity : {false, true}) {
    Rig r;
    r.listen();
    r.wrapper.setCADEnabled(true);
    // The fake ends a scan in standby whatever the result, so reception has to be started again in
    // both cases; mode 5 below is receive.
    r.chip.cad_activity = activity;
    EXPECT_EQ(r.wrapper.isReceiving(), activity);
    EXPECT_TRUE(r.wrapper.isInRecvMode());
    EXPECT_EQ(r.chip.mode, 5);
    // The scan's DIO1 rise must not look like a received packet.
    uint8_t buf[255];
    EXPECT_EQ(r.wrapper.recvRaw(buf, sizeof(buf)), 0);
  }
}

TEST(ListenBeforeTalk, PacketOnTheAirIsBusy) {
  Rig r;
  r.listen();
  r.chip.irq = 0x0014;
  EXPECT_TRUE(r.wrapper.isReceiving());
}

TEST(ResetAgc, SkippedWhileAFrameIsPending) {
  Rig r;
  r.listen();
  r.chip.receive({1}, 100, 40, 100);
  r.hal.poll();
  // Dropping the earlier traffic leaves only what resetAGC() itself sends. The frame is still
  // unread at this point.
  r.chip.frames.clear();
  r.wrapper.resetAGC();
  EXPECT_TRUE(r.chip.frames.empty());
}

}  // namespace
