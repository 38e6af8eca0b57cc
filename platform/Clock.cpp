#include "Clock.h"

#include <sys/timerfd.h>

#include <cerrno>
#include <ctime>

namespace platform {

uint64_t monotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

int64_t wallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec);
}

int64_t wallMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sleepMicros(uint64_t us) {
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

}  // namespace platform
