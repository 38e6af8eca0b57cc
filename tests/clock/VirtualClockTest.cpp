// The clock on virtual time, with a host that plays the station link: the node thread's readings
// and sleeps move time on without real waiting, other threads only read it, the medium's time only
// moves it forward, the wall clock follows the medium, and the idle wait goes to the host with its
// deadline. Virtual time cannot be left, so it is one test in a program of its own.
#include <gtest/gtest.h>

#include <thread>

#include "Clock.h"
#include "idle.h"

namespace {

constexpr uint64_t MS = 1000000;
constexpr int64_t EPOCH_US = 1767225600ll * 1000000;

/// Records each wait and ends it by moving the medium's time to its deadline.
class RecordingHost : public platform::VirtualTimeHost {
 public:
  void waitFor(uint64_t deadline, pollfd* fds, int nfds) override {
    deadlines.push_back(deadline);
    watched = nfds;
    for (int i = 0; i < nfds; i++) fds[i].revents = 0;
    platform::catchUpWithMedium(platform::toMediumTime(deadline));
  }
  std::vector<uint64_t> deadlines;
  int watched = 0;
};

TEST(VirtualClock, MovesOnlyAsTheNodeThreadSpendsItAndAsTheMediumSays) {
  RecordingHost host;
  uint64_t real_start = platform::monotonicNanos();
  platform::enterVirtualTime(&host, 5000 * MS, EPOCH_US);
  ASSERT_TRUE(platform::virtualTime());
  ASSERT_TRUE(platform::onVirtualNodeThread());

  // Each reading on the node thread takes a microsecond, so a busy wait ends.
  uint64_t first = platform::monotonicNanos();
  EXPECT_GT(first, real_start);
  EXPECT_EQ(platform::monotonicNanos() - first, platform::VIRTUAL_READ_NS);
  uint64_t spins = 0;
  for (uint64_t end = platform::monotonicNanos() + MS; platform::monotonicNanos() < end;) spins++;
  EXPECT_LT(spins, 1000u);

  // A sleep takes its length of virtual time and no real time worth speaking of.
  uint64_t before = platform::virtualNow();
  platform::sleepMicros(3600u * 1000000u);  // an hour
  EXPECT_EQ(platform::virtualNow() - before, 3600000 * MS);

  // Another thread reads without moving the clock.
  uint64_t seen = 0, after = 0;
  before = platform::virtualNow();
  std::thread([&] {
    EXPECT_FALSE(platform::onVirtualNodeThread());
    seen = platform::monotonicNanos();
    after = platform::monotonicNanos();
  }).join();
  EXPECT_EQ(seen, before);
  EXPECT_EQ(after, before);

  // The medium's time moves the clock on, never back.
  uint64_t medium = platform::toMediumTime(platform::virtualNow());
  platform::catchUpWithMedium(medium + 7 * MS);
  EXPECT_EQ(platform::toMediumTime(platform::virtualNow()), medium + 7 * MS);
  platform::catchUpWithMedium(medium);
  EXPECT_EQ(platform::toMediumTime(platform::virtualNow()), medium + 7 * MS);
  EXPECT_EQ(platform::toMediumTime(UINT64_MAX), UINT64_MAX);

  // The wall clock is the epoch plus the medium's time.
  EXPECT_EQ(platform::wallMicros(), EPOCH_US + int64_t(platform::toMediumTime(platform::virtualNow()) / 1000));

  // The idle wait hands its deadline and descriptors to the host, and returns when it is reached.
  uint64_t idle_from = platform::virtualNow();
  tobu_idle(250);
  ASSERT_EQ(host.deadlines.size(), 1u);
  EXPECT_GE(host.deadlines[0], idle_from + 249 * MS);
  EXPECT_LE(host.deadlines[0], idle_from + 251 * MS);
  EXPECT_GE(host.watched, 2);  // its wake event and its timer at least
  EXPECT_GE(platform::virtualNow(), host.deadlines[0]);
  tobu_idle(0);  // no wait at all
  EXPECT_EQ(host.deadlines.size(), 1u);
}

}  // namespace
