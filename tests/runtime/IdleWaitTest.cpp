// The idle wait: early returns on wakes, no lost wakes, watched descriptors.
#include <Clock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "idle.h"

namespace {

/// Milliseconds that one tobu_idle(max_ms) took.
uint64_t timedIdle(uint32_t max_ms) {
  uint64_t start = platform::monotonicMillis();
  tobu_idle(max_ms);
  return platform::monotonicMillis() - start;
}

}  // namespace

TEST(IdleWait, ZeroReturnsAtOnceAndKeepsPendingWakes) {
  tobu_idle(1);  // start from a drained wake event
  EXPECT_LT(timedIdle(0), 1000u);
  tobu_wake();
  tobu_idle(0);                        // must not drain
  EXPECT_LT(timedIdle(10000), 5000u);  // the pending wake is still there
}

TEST(IdleWait, WakesBeforeTheWaitEndOnlyThatWait) {
  tobu_idle(1);
  tobu_wake();
  tobu_wake();
  EXPECT_LT(timedIdle(10000), 5000u);
  // Both wakes were drained by that one wait: the next one runs to its time-out.
  EXPECT_GE(timedIdle(50), 45u);
}

TEST(IdleWait, WakeFromAnotherThreadEndsTheWait) {
  tobu_idle(1);
  std::thread waker([] {
    platform::sleepMicros(50000);
    tobu_wake();
  });
  uint64_t took = timedIdle(20000);
  waker.join();
  EXPECT_LT(took, 10000u);
}

TEST(IdleWait, WatchedDescriptorsWakeAndLeaveOnHangUp) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  tobu_watch_fd(fds[0]);
  tobu_watch_fd(fds[0]);  // no duplicate
  tobu_watch_fd(-1);      // ignored
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_LT(timedIdle(10000), 5000u);
  EXPECT_TRUE(tobu_idle_fd_ready());
  EXPECT_FALSE(tobu_idle_fd_ready());  // reading clears it
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);

  EXPECT_GE(timedIdle(30), 25u);
  EXPECT_FALSE(tobu_idle_fd_ready());

  close(fds[1]);  // hang-up: reported once, then the descriptor leaves the list
  tobu_idle(10000);
  EXPECT_TRUE(tobu_idle_fd_ready());
  EXPECT_GE(timedIdle(30), 25u);
  EXPECT_FALSE(tobu_idle_fd_ready());
  tobu_unwatch_fd(fds[0]);
  close(fds[0]);
}
