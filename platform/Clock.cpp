#include "Clock.h"

#include <sys/timerfd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

namespace platform {

namespace {

uint64_t systemMonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

int64_t systemWallMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

/// Virtual time. Set once, on entering it; afterwards only the node thread moves `now` on, so the
/// other threads (which only read it) need no more than atomic reads.
struct VirtualClock {
  std::atomic<bool> on{false};
  std::atomic<uint64_t> now{0};
  uint64_t offset = 0;  // monotonic = medium + offset
  int64_t wallAtZeroUs = 0;
  std::thread::id nodeThread;
  VirtualTimeHost* host = nullptr;

  bool onNodeThread() const { return std::this_thread::get_id() == nodeThread; }
  void moveOn(uint64_t ns) { now.store(now.load(std::memory_order_relaxed) + ns, std::memory_order_relaxed); }
};

VirtualClock g_virtual;

constexpr uint64_t VIRTUAL_CLOCK_START_NS = 1ull << 60;

}  // namespace

uint64_t monotonicNanos() {
  if (!g_virtual.on.load(std::memory_order_acquire)) return systemMonotonicNanos();
  // A busy wait on the node thread makes progress only if reading the clock takes time.
  if (g_virtual.onNodeThread()) g_virtual.moveOn(VIRTUAL_READ_NS);
  return g_virtual.now.load(std::memory_order_relaxed);
}

int64_t wallSeconds() { return wallMicros() / 1000000; }

int64_t wallMicros() {
  if (!g_virtual.on.load(std::memory_order_acquire)) return systemWallMicros();
  return g_virtual.wallAtZeroUs + int64_t(toMediumTime(virtualNow()) / 1000u);
}

void sleepMicros(uint64_t us) {
  if (g_virtual.on.load(std::memory_order_acquire) && g_virtual.onNodeThread()) {
    // The node's own pauses (settling times, short delays) are its own business: nothing outside
    // can happen to it meanwhile that it would notice, so they take virtual time only.
    g_virtual.moveOn(us * 1000u);
    return;
  }
  timespec req{time_t(us / 1000000u), long((us % 1000000u) * 1000u)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

int createTimer() { return timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK); }

bool armTimer(int timer, uint64_t after_ns) {
  if (timer < 0) return false;
  itimerspec when{{0, 0}, {time_t(after_ns / 1000000000u), long(after_ns % 1000000000u)}};
  return timerfd_settime(timer, 0, &when, nullptr) == 0;
}

void enterVirtualTime(VirtualTimeHost* host, uint64_t medium_now_ns, int64_t wall_at_zero_us) {
  // The clock starts from the same reading on every run (it only ever moves on: no uptime reaches
  // this), so that not even a reading's absolute value tells two runs apart.
  uint64_t start = std::max(VIRTUAL_CLOCK_START_NS, monotonicNanos());
  g_virtual.host = host;
  g_virtual.nodeThread = std::this_thread::get_id();
  g_virtual.offset = start - medium_now_ns;
  g_virtual.wallAtZeroUs = wall_at_zero_us;
  g_virtual.now.store(start, std::memory_order_relaxed);
  g_virtual.on.store(true, std::memory_order_release);
}

bool virtualTime() { return g_virtual.on.load(std::memory_order_acquire); }

bool onVirtualNodeThread() { return virtualTime() && g_virtual.onNodeThread(); }

uint64_t virtualNow() { return g_virtual.now.load(std::memory_order_relaxed); }

void catchUpWithMedium(uint64_t medium_ns) {
  uint64_t at = medium_ns + g_virtual.offset;
  if (at > g_virtual.now.load(std::memory_order_relaxed)) g_virtual.now.store(at, std::memory_order_relaxed);
}

uint64_t toMediumTime(uint64_t monotonic_ns) {
  if (monotonic_ns == UINT64_MAX) return UINT64_MAX;
  return monotonic_ns > g_virtual.offset ? monotonic_ns - g_virtual.offset : 0;
}

void virtualWait(uint64_t deadline, pollfd* fds, int nfds) { g_virtual.host->waitFor(deadline, fds, nfds); }

}  // namespace platform
