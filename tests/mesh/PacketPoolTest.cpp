/*
 * Checks how packets move between a fixed pool's free list and its outbound and inbound queues. A
 * packet is allocated, queued with a due time, handed out once that time has come, and can then be
 * freed for reuse. Outbound entries are also ranked by priority, and due times are compared so
 * that they survive the wrap of the 32-bit counter. The last two tests cover a full queue, first
 * on its own and then inside the pool.
 */
#include <gtest/gtest.h>

#include <vector>

#include "helpers/PacketQueue.h"
#include "helpers/StaticPoolPacketManager.h"

namespace {

class PoolTest : public ::testing::Test {
 protected:
  static constexpr int POOL_SIZE = 16;
  StaticPoolPacketManager pool{POOL_SIZE};

  // Takes a packet from the pool and queues it for sending. A failed allocation is only reported,
  // not stopped, so a test must not queue more than POOL_SIZE packets this way.
  mesh::Packet* queueOut(uint8_t priority, uint32_t at) {
    mesh::Packet* p = pool.allocNew();
    EXPECT_NE(p, nullptr);
    pool.queueOutbound(p, priority, at);
    return p;
  }
};

}  // namespace

TEST_F(PoolTest, AllocatesEachPacketOnceUntilFreed) {
  EXPECT_EQ(pool.getFreeCount(), POOL_SIZE);
  std::vector<mesh::Packet*> taken;
  for (int i = 0; i < POOL_SIZE; i++) {
    mesh::Packet* p = pool.allocNew();
    ASSERT_NE(p, nullptr);
    for (mesh::Packet* q : taken) ASSERT_NE(p, q);
    EXPECT_EQ(p->header, 0);
    EXPECT_EQ(p->payload_len, 0);
    taken.push_back(p);
  }
  EXPECT_EQ(pool.getFreeCount(), 0);
  EXPECT_EQ(pool.allocNew(), nullptr);
  pool.free(taken.back());
  // Exactly one packet is free here, so it must be the one that comes back. That puts all sixteen
  // in use again, and the loop below frees each of them once.
  EXPECT_EQ(pool.allocNew(), taken.back());
  for (mesh::Packet* p : taken) pool.free(p);
  EXPECT_EQ(pool.getFreeCount(), POOL_SIZE);
}

TEST_F(PoolTest, LowestPriorityValueFirstThenQueueOrder) {
  mesh::Packet* p3 = queueOut(3, 100);
  mesh::Packet* p1 = queueOut(1, 100);
  mesh::Packet* late_due_first = queueOut(2, 90);
  mesh::Packet* early_due_second = queueOut(2, 50);
  // Due earliest of all, yet served last: once entries are due, only priority and queue order
  // count.
  mesh::Packet* p255 = queueOut(255, 0);
  EXPECT_EQ(pool.getOutboundCount(100), 5);
  EXPECT_EQ(pool.getNextOutbound(100), p1);
  EXPECT_EQ(pool.getNextOutbound(100), late_due_first);  // equal priority: queued first, not due first
  EXPECT_EQ(pool.getNextOutbound(100), early_due_second);
  EXPECT_EQ(pool.getNextOutbound(100), p3);
  EXPECT_EQ(pool.getNextOutbound(100), p255);
  EXPECT_EQ(pool.getNextOutbound(100), nullptr);
}

TEST_F(PoolTest, FutureEntriesWaitButAreCountedInTotals) {
  const uint32_t now = 5000;
  // An entry whose time equals now is already due; now + 1 is not.
  mesh::Packet* due = queueOut(9, now);
  mesh::Packet* future = queueOut(0, now + 1);
  mesh::Packet* later = queueOut(0, now + 30);
  EXPECT_EQ(pool.getOutboundCount(now), 1);
  // 0xFFFFFFFF counts the whole queue instead of acting as a time. Compared with wrap-around, an
  // entry at 5000 would lie 5001 ahead of it and not be due.
  EXPECT_EQ(pool.getOutboundCount(0xFFFFFFFF), 3);
  EXPECT_EQ(pool.getOutboundTotal(), 3);

  uint32_t at = 0;
  EXPECT_TRUE(pool.getNextOutboundAfter(now, at));  // the due entry is skipped
  EXPECT_EQ(at, now + 1);
  EXPECT_EQ(pool.getNextOutbound(now), due);
  EXPECT_EQ(pool.getNextOutbound(now), nullptr);
  EXPECT_EQ(pool.getNextOutbound(now + 1), future);
  EXPECT_EQ(pool.getOutboundByIdx(0), later);
  EXPECT_EQ(pool.getOutboundByIdx(1), nullptr);
  EXPECT_EQ(pool.removeOutboundByIdx(1), nullptr);
  EXPECT_EQ(pool.removeOutboundByIdx(0), later);
  // A marker value: when nothing lies ahead, the call returns false and leaves the output as it
  // was.
  at = 1234;
  EXPECT_FALSE(pool.getNextOutboundAfter(now, at));
  EXPECT_EQ(at, 1234u);
}

TEST_F(PoolTest, InboundQueueIsFifoAmongDueEntriesAndReportsEarliestEvenIfDue) {
  mesh::Packet* a = pool.allocNew();
  mesh::Packet* b = pool.allocNew();
  mesh::Packet* c = pool.allocNew();
  pool.queueInbound(a, 300);
  pool.queueInbound(b, 100);
  pool.queueInbound(c, 200);
  uint32_t at = 0;
  ASSERT_TRUE(pool.getNextInboundAt(at));
  EXPECT_EQ(at, 100u);
  EXPECT_EQ(pool.getNextInbound(99), nullptr);
  // At 250 both b (100) and c (200) are due, and b was queued first. a is older in the queue but
  // has to wait until 300.
  EXPECT_EQ(pool.getNextInbound(250), b);
  ASSERT_TRUE(pool.getNextInboundAt(at));  // c is due already and still reported
  EXPECT_EQ(at, 200u);
  // Now a and c are both due. a was queued first and so wins, although c fell due earlier.
  EXPECT_EQ(pool.getNextInbound(1000), a);
  EXPECT_EQ(pool.getNextInbound(1000), c);
  EXPECT_FALSE(pool.getNextInboundAt(at));
}

TEST_F(PoolTest, DueTimesCompareAcrossTheCounterWrap) {
  // Seen from 0xFFFFFFF0, 0x00000010 lies 0x20 ahead and 0xFFFFFFE0 lies 0x10 behind. A plain
  // unsigned comparison would take them the other way round.
  mesh::Packet* after_wrap = queueOut(0, 0x00000010);
  mesh::Packet* before_wrap = queueOut(0, 0xFFFFFFE0);
  EXPECT_EQ(pool.getOutboundCount(0xFFFFFFF0), 1);
  uint32_t at = 0;
  ASSERT_TRUE(pool.getNextOutboundAfter(0xFFFFFFF0, at));
  EXPECT_EQ(at, 0x00000010u);
  EXPECT_EQ(pool.getNextOutbound(0xFFFFFFF0), before_wrap);
  EXPECT_EQ(pool.getNextOutbound(0xFFFFFFF0), nullptr);
  EXPECT_EQ(pool.getNextOutbound(0x00000010), after_wrap);

  mesh::Packet* in_late = pool.allocNew();
  mesh::Packet* in_early = pool.allocNew();
  // 0xFFFFFFFA comes 11 ticks before 5 across the wrap, so it is the earliest although it is the
  // larger number.
  pool.queueInbound(in_late, 0x00000005);
  pool.queueInbound(in_early, 0xFFFFFFFA);
  ASSERT_TRUE(pool.getNextInboundAt(at));
  EXPECT_EQ(at, 0xFFFFFFFAu);
}

TEST(PacketQueue, FullQueueRefusesAndOutOfRangeIndicesGiveNull) {
  mesh::Packet a, b, c;
  PacketQueue q(2);
  EXPECT_TRUE(q.add(&a, 0, 0));
  EXPECT_TRUE(q.add(&b, 0, 0));
  EXPECT_FALSE(q.add(&c, 0, 0));
  EXPECT_EQ(q.count(), 2);
  EXPECT_EQ(q.itemAt(1), &b);
  EXPECT_EQ(q.itemAt(2), nullptr);
  EXPECT_EQ(q.itemAt(-1), nullptr);
  EXPECT_EQ(q.removeByIdx(-1), nullptr);
  EXPECT_EQ(q.removeByIdx(0), &a);
  EXPECT_EQ(q.itemAt(0), &b);  // later entries shift down in order
}

TEST(StaticPoolPacketManager, FailedQueueingReturnsThePacketToThePool) {
  StaticPoolPacketManager pool(1);
  mesh::Packet* p = pool.allocNew();
  // The pool's only packet is already taken, so a packet from outside is needed to overfill the
  // queue.
  mesh::Packet stray;
  pool.queueOutbound(p, 0, 0);
  pool.queueOutbound(&stray, 0, 0);  // the queue holds one: the extra one lands in the free list
  EXPECT_EQ(pool.getOutboundTotal(), 1);
  EXPECT_EQ(pool.getFreeCount(), 1);
  EXPECT_EQ(pool.allocNew(), &stray);
}
