// Dispatcher timing: receive delays, airtime budget, listen-before-talk, transmit time-out, stall
// detection and the main loop's sleep deadline, all on a hand-stepped clock.
#include <gtest/gtest.h>

#include "MeshTestKit.h"

using namespace meshtest;

namespace {

// Steps a node's mesh loop by hand against a fake radio. Tests queue received frames on the radio
// or packets for sending, advance the clock and run a pass, then compare the radio's records, the
// mesh's counters and the free packets in the pool with the expected times. Most limits are
// checked from both sides: nothing has happened at the last allowed millisecond, and it has one
// pass later. Settings that shape the airtime budget are changed before begin() is called again.
Bytes floodAck(uint32_t code) {
  return {(uint8_t)(PAYLOAD_ACK << 2 | ROUTE_FLOOD),
          0x00,
          (uint8_t)code,
          (uint8_t)(code >> 8),
          (uint8_t)(code >> 16),
          (uint8_t)(code >> 24)};
}

// The zero second byte is an empty path; the tag and three fixed bytes are the payload.
Bytes zeroHopRaw(uint8_t tag) { return {(uint8_t)(PAYLOAD_RAW << 2 | ROUTE_DIRECT), 0x00, tag, 1, 2, 3}; }

class DispatcherTest : public ::testing::Test {
 protected:
  /// Runs passes 1 ms apart for `ms` milliseconds.
  void run(uint64_t ms) {
    // The clock moves before the pass, so the last pass runs exactly `ms` after the call.
    for (uint64_t i = 0; i < ms; i++) {
      clock.now++;
      n.mesh.loop();
    }
  }
  /// Runs 1 ms passes until the radio has sent `count` frames (or `limit` ms went by).
  void runUntilSent(size_t count, uint64_t limit = 100000) {
    // Returns in the pass that sent the frame, leaving the clock at that moment. Reaching the
    // limit is not reported, so callers check the number sent themselves.
    for (uint64_t i = 0; i < limit && n.radio.sent.size() < count; i++) {
      clock.now++;
      n.mesh.loop();
    }
  }
  /// Queues a zero-hop raw packet for sending.
  void queueRaw(uint8_t tag, uint32_t delay = 0) {
    mesh::Packet* p = n.mesh.createRawData(&tag, 1);
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_NE(p, nullptr);
    n.mesh.sendZeroHop(p, delay);
  }

  ManualClock clock{1000};
  Node n{clock, 0x21};
};

TEST_F(DispatcherTest, DirectPacketsAndStrongFloodsAreHandledInTheirOwnPass) {
  // At this score the base receive delay is 0, so the flood is not held back either.
  n.radio.score = 0.85f;
  n.radio.queueRx(zeroHopRaw(1));
  n.mesh.loop();
  EXPECT_EQ(n.mesh.raw_count, 1);
  n.radio.queueRx(floodAck(0x01020304));
  n.mesh.loop();
  ASSERT_EQ(n.mesh.acks.size(), 1u);
  EXPECT_EQ(n.mesh.acks[0], 0x01020304u);
  EXPECT_EQ(n.mesh.getNumRecvDirect(), 1u);
  EXPECT_EQ(n.mesh.getNumRecvFlood(), 1u);
}

TEST_F(DispatcherTest, ReceiveDelayGrowsAsTheScoreFallsAndIsCappedAt32Seconds) {
  struct {
    int delay;
    uint64_t processed_after;  // 0: in the receiving pass
  } cases[] = {{49, 0}, {50, 50}, {40000, 32000}};
  // A delay of 49 ms is treated as none, 50 ms is kept in full and 40000 ms is cut to 32000.
  for (auto& c : cases) {
    SCOPED_TRACE(c.delay);
    n.mesh.rx_delay = c.delay;
    n.mesh.acks.clear();
    // The code differs in each case, so no frame repeats one the mesh has already seen.
    n.radio.queueRx(floodAck(0xA000 + c.delay));
    n.mesh.loop();
    if (c.processed_after == 0) {
      EXPECT_EQ(n.mesh.acks.size(), 1u);
      continue;
    }
    EXPECT_EQ(n.mesh.acks.size(), 0u);
    // Stops one millisecond short, so the next single pass must be the one that delivers the
    // frame.
    run(c.processed_after - 1);
    EXPECT_EQ(n.mesh.acks.size(), 0u);
    run(1);
    EXPECT_EQ(n.mesh.acks.size(), 1u);
  }
}

TEST_F(DispatcherTest, BaseReceiveDelayFollowsTheScoreCurve) {
  struct Probe : TestMesh {
    using TestMesh::TestMesh;
    // The qualified name calls the function of Mesh itself, even if TestMesh overrides it.
    int base(float score, uint32_t air) const { return Mesh::calcRxDelay(score, air); }
  };
  Probe p(n.radio, clock, n.rng, n.rtc, n.pool, n.tables);
  EXPECT_EQ(p.base(0.85f, 1000), 0);
  EXPECT_LE(p.base(1.0f, 1000), 0);
  // 10^0.85 is about 7.079, so the result is about 607.9, cut down to 607.
  EXPECT_EQ(p.base(0.0f, 100), 607);  // 100 x (10^0.85 - 1)
  EXPECT_GT(p.base(0.5f, 100), p.base(0.7f, 100));
}

TEST_F(DispatcherTest, SendingPausesWhileTheBudgetIsShortAndResumesWhenRefilled) {
  // Factor 1.0: the duty is one half. A 2400 ms window gives a full budget of 1200 ms; a 255-byte
  // frame is estimated at 2000 ms, so sending needs 1000 ms of budget.
  n.mesh.window_ms = 2400;
  n.mesh.begin();
  // The length 255 stands for the estimate that sets the needed budget; the frames really sent
  // take 300 ms each.
  n.radio.airtime_fn = [](int len) { return len == 255 ? 2000u : 300u; };
  queueRaw(1);
  queueRaw(2);
  runUntilSent(1);
  ASSERT_EQ(n.radio.sent.size(), 1u);
  runUntilSent(2, 300);  // the first frame's 300 ms on air
  ASSERT_EQ(n.radio.sent.size(), 1u);
  uint64_t done = clock.now;
  // The transmission left 1200 - 300 = 900 ms: 100 ms short, refilled in 200 ms.
  runUntilSent(2);
  ASSERT_EQ(n.radio.sent.size(), 2u);
  EXPECT_GE(n.radio.sent_at[1] - done, 200u);
  // The spare two milliseconds allow for passes that are 1 ms apart.
  EXPECT_LE(n.radio.sent_at[1] - done, 202u);
}

TEST_F(DispatcherTest, NextTransmissionWaitsUntilTheBudgetHoldsAHundredMilliseconds) {
  // Full budget 140 ms, a 100 ms frame leaves 40 ms: (100 - 40) / 0.5 = 120 ms to wait.
  n.mesh.window_ms = 280;
  n.mesh.begin();
  // Half the 60 ms estimate is only 30 ms, which the remaining 40 ms already cover. What holds
  // back the second frame is therefore the 100 ms minimum.
  n.radio.airtime_fn = [](int len) { return len == 255 ? 60u : 100u; };
  queueRaw(1);
  queueRaw(2);
  runUntilSent(1);
  uint64_t started = n.radio.sent_at[0];
  runUntilSent(2);
  ASSERT_EQ(n.radio.sent.size(), 2u);
  uint64_t gap = n.radio.sent_at[1] - (started + 100);
  EXPECT_GE(gap, 120u);
  EXPECT_LE(gap, 122u);
}

TEST_F(DispatcherTest, TransmissionWithoutCompletionIsAbandonedAfterOneAndAHalfAirtimes) {
  n.radio.airtime_base_ms = 100;
  n.radio.hold_completion = true;
  queueRaw(1);
  runUntilSent(1);
  uint64_t started = n.radio.sent_at[0];
  n.radio.queueRx(zeroHopRaw(9));  // nothing is received while on the air
  // Reaches exactly 150 ms after the start, 1.5 times the 100 ms airtime, which is still within
  // the limit.
  run(started + 150 - clock.now);
  EXPECT_EQ(n.radio.finished_calls, 0);
  EXPECT_EQ(n.mesh.raw_count, 0);
  EXPECT_TRUE(n.mesh.isTransmitting());
  run(1);
  EXPECT_EQ(n.radio.finished_calls, 1);
  EXPECT_EQ(n.mesh.tx_fails, 1);
  EXPECT_EQ(n.mesh.tx_logs, 0);
  EXPECT_FALSE(n.mesh.isTransmitting());
  // All 16 packets are free again: an abandoned transmission also returns its packet to the pool.
  EXPECT_EQ(n.pool.getFreeCount(), 16);
  EXPECT_EQ(n.mesh.getNumSentDirect(), 0u);
  EXPECT_EQ(n.mesh.raw_count, 1);  // receiving again
}

TEST_F(DispatcherTest, CompletedTransmissionIsCountedAndItsAirtimeAdded) {
  n.radio.airtime_base_ms = 40;
  queueRaw(1);
  runUntilSent(1);
  run(45);
  EXPECT_EQ(n.mesh.getNumSentDirect(), 1u);
  EXPECT_EQ(n.mesh.tx_logs, 1);
  EXPECT_GE(n.mesh.getTotalAirTime(), 40u);
  EXPECT_LE(n.mesh.getTotalAirTime(), 41u);
  EXPECT_EQ(n.pool.getFreeCount(), 16);
}

TEST_F(DispatcherTest, BusyChannelIsRetriedUntilTheFailMaximumThenSentAnyway) {
  n.radio.busy = true;
  queueRaw(1);
  // 3000 ms is below the 4000 ms limit, so the channel must still be respected here.
  runUntilSent(1, 3000);
  EXPECT_EQ(n.radio.sent.size(), 0u);
  EXPECT_EQ(n.mesh.getErrFlags() & mesh::ERR_CHANNEL_BUSY_TIMEOUT, 0);
  // The routing layer retries 120, 240 or 360 ms later; the random source picks 120.
  ASSERT_GE(n.radio.busy_checks.size(), 3u);
  for (size_t i = 1; i < n.radio.busy_checks.size(); i++) {
    uint64_t gap = n.radio.busy_checks[i] - n.radio.busy_checks[i - 1];
    EXPECT_GE(gap, 120u);
    EXPECT_LE(gap, 121u);
  }
  uint64_t first_busy = n.radio.busy_checks[0];
  runUntilSent(1, 2000);
  ASSERT_EQ(n.radio.sent.size(), 1u);
  // The limit is noticed only at a retry, so the send comes up to one retry gap late. With gaps of
  // 120 ms, 33 of them reach 3960 ms, not yet enough, and the 34th reaches 4080 ms.
  EXPECT_GT(n.radio.sent_at[0] - first_busy, 4000u);
  EXPECT_LE(n.radio.sent_at[0] - first_busy, 4000u + 121u);
  EXPECT_NE(n.mesh.getErrFlags() & mesh::ERR_CHANNEL_BUSY_TIMEOUT, 0);
}

TEST_F(DispatcherTest, ChannelThatClearsInTimeSendsWithoutError) {
  n.radio.busy = true;
  queueRaw(1);
  run(500);
  n.radio.busy = false;
  // The next retry is at most about 121 ms away, so 200 ms is enough.
  runUntilSent(1, 200);
  EXPECT_EQ(n.radio.sent.size(), 1u);
  EXPECT_EQ(n.mesh.getErrFlags(), 0);
}

TEST_F(DispatcherTest, ReceiveStallIsReportedAfterMoreThan8000Milliseconds) {
  n.mesh.loop();
  n.radio.in_recv = false;
  n.mesh.loop();  // leaves receive mode now
  // Exactly 8000 ms is still tolerated; the single pass after it raises the flag.
  run(8000);
  EXPECT_EQ(n.mesh.getErrFlags() & mesh::ERR_RECEIVE_STALLED, 0);
  run(1);
  EXPECT_NE(n.mesh.getErrFlags() & mesh::ERR_RECEIVE_STALLED, 0);
  // begin() clears the error flags.
  n.mesh.begin();
  EXPECT_EQ(n.mesh.getErrFlags(), 0);
}

TEST_F(DispatcherTest, NoiseFloorCalibrationRunsEveryTwoSecondsAndAgcOnItsInterval) {
  n.mesh.agc_interval = 500;
  n.mesh.loop();
  EXPECT_EQ(n.radio.calib_calls, 1);
  // At exactly 2000 ms the second calibration is not yet due; it takes one millisecond more.
  run(2000);
  EXPECT_EQ(n.radio.calib_calls, 1);
  run(1);
  EXPECT_EQ(n.radio.calib_calls, 2);
  // About four 500 ms intervals fit in the 2001 ms, with one reset of leeway either way.
  EXPECT_GE(n.radio.agc_resets, 3);
  EXPECT_LE(n.radio.agc_resets, 5);
}

TEST_F(DispatcherTest, MillisUntilDueTellsTheMainLoopHowLongItMaySleep) {
  EXPECT_EQ(n.mesh.millisUntilDue(5000), 5000u);  // nothing noted, no radio wish

  n.radio.poll_millis = 20;
  EXPECT_EQ(n.mesh.millisUntilDue(5000), 20u);
  n.radio.poll_millis = -1;

  queueRaw(1, 300);
  EXPECT_EQ(n.mesh.millisUntilDue(5000), 300u);
  // The argument is an upper bound: the packet is due in 300 ms, but the answer stays at 100.
  EXPECT_EQ(n.mesh.millisUntilDue(100), 100u);

  n.mesh.rx_delay = 60;
  n.radio.queueRx(floodAck(7));
  n.mesh.loop();
  // Moves time on without a pass, so the flood stays queued and overdue. It outweighs the raw
  // packet, which still has 240 ms to wait.
  clock.now += 60;  // the held-back flood is due now
  EXPECT_EQ(n.mesh.millisUntilDue(5000), 0u);
}

TEST_F(DispatcherTest, QueueTimesStayRightAcrossTheWrapOfTheir32BitCounter) {
  // The first start is 100 ms before the wrap, so a 300 ms delay crosses it. The others begin just
  // after one wrap and after seven.
  const uint64_t starts[] = {(1ull << 32) - 100, (1ull << 32) + 5, 7 * (1ull << 32) + 123};
  for (uint64_t start : starts) {
    SCOPED_TRACE(start);
    ManualClock c(start);
    Node m(c, 0x22);
    mesh::Packet* p = m.mesh.createRawData((const uint8_t*)"x", 1);
    m.mesh.sendZeroHop(p, 300);
    EXPECT_EQ(m.mesh.millisUntilDue(5000), 300u);  // neither a busy spin nor a late send
    for (int i = 0; i < 400 && m.radio.sent.empty(); i++) {
      c.now++;
      m.mesh.loop();
    }
    ASSERT_EQ(m.radio.sent.size(), 1u);
    // The send must fall on the exact millisecond, compared on the full 64-bit clock.
    EXPECT_EQ(m.radio.sent_at[0], start + 300);

    for (int i = 0; i < 30; i++) {  // let the transmission complete
      c.now++;
      m.mesh.loop();
    }
    m.mesh.rx_delay = 1000;
    m.radio.queueRx(floodAck(0x51));
    m.mesh.loop();
    EXPECT_LE(m.mesh.millisUntilDue(5000), 1000u);
    EXPECT_GT(m.mesh.millisUntilDue(5000), 900u);
  }
}

TEST_F(DispatcherTest, SendPacketRefusesWhatCannotGoOnTheAir) {
  mesh::Packet* big = n.mesh.obtainNewPacket();
  big->header = PAYLOAD_RAW << 2 | ROUTE_DIRECT;
  // One byte over the largest payload, 184.
  big->payload_len = 185;
  n.mesh.sendPacket(big, 0, 0);
  mesh::Packet* bad_path = n.mesh.obtainNewPacket();
  bad_path->header = PAYLOAD_RAW << 2 | ROUTE_DIRECT;
  // The top two bits give a hash size of 4, which is not allowed.
  bad_path->path_len = 0xC1;
  n.mesh.sendPacket(bad_path, 0, 0);
  mesh::Packet* marked = n.mesh.createRawData((const uint8_t*)"x", 1);
  marked->markDoNotRetransmit();
  n.mesh.sendPacket(marked, 0, 0);
  EXPECT_EQ(n.pool.getOutboundTotal(), 0);
  // sendPacket takes over the packet even when it refuses it: all three are back in the pool
  // without a release here.
  EXPECT_EQ(n.pool.getFreeCount(), 16);
}

TEST_F(DispatcherTest, EmptyPoolSetsTheErrorBitAndDropsReceivedFrames) {
  std::vector<mesh::Packet*> held;
  while (mesh::Packet* p = n.mesh.obtainNewPacket()) held.push_back(p);
  // The last request, which got null and ended the loop, set this bit.
  EXPECT_NE(n.mesh.getErrFlags() & mesh::ERR_POOL_EMPTY, 0);
  n.radio.queueRx(zeroHopRaw(3));
  n.mesh.loop();
  EXPECT_EQ(n.mesh.raw_count, 0);
  // The frame is still taken from the radio, so it does not wait there for a free packet.
  EXPECT_TRUE(n.radio.rx.empty());
  for (auto* p : held) n.mesh.releasePacket(p);
}

}  // namespace
