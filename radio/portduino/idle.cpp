#include "idle.h"

#include <Arduino.h>
#include <Clock.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace {

int s_efd = -1;
int s_tfd = -1;
std::once_flag s_once;
std::mutex s_mu;
int s_watched[MAX_WATCHED];
int s_nwatched = 0;
bool s_fdReady = false;

constexpr int WAKE_SLOT = 0, TIMER_SLOT = 1, FIRST_WATCHED_SLOT = 2;

void openDescriptors() {
  std::call_once(s_once, [] {
    s_efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s_tfd = platform::createTimer();
  });
}

int wakeFd() {
  openDescriptors();
  return s_efd;
}

void drain(int fd) {
  uint64_t count;
  while (read(fd, &count, sizeof(count)) == ssize_t(sizeof(count))) {
  }
}

/// Microseconds until millis() has moved on by max_ms. The caller counted whole milliseconds from
/// millis(), so waiting max_ms from now would overshoot its deadline by the part of the current
/// millisecond already gone.
uint64_t microsUntilTick(uint32_t max_ms) { return uint64_t(max_ms) * 1000u - micros() % 1000u; }

void removeWatchedAt(int i) {
  s_watched[i] = s_watched[s_nwatched - 1];
  s_nwatched--;
}

/// Looks at the watched entries of a finished poll: any event means ready; broken ones leave.
bool collectWatched(const pollfd* fds, int n) {
  std::lock_guard<std::mutex> lock(s_mu);
  bool ready = false;
  for (int i = FIRST_WATCHED_SLOT; i < n; i++) {
    if (!fds[i].revents) continue;
    ready = true;
    if (fds[i].revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) {
      for (int j = 0; j < s_nwatched; j++) {
        if (s_watched[j] == fds[i].fd) {
          removeWatchedAt(j);
          break;
        }
      }
    }
  }
  return ready;
}

void idleWait(uint32_t max_ms, bool watched) {
  if (max_ms == 0) return;
  pollfd fds[FIRST_WATCHED_SLOT + MAX_WATCHED];
  int n = 0;
  fds[n++] = {wakeFd(), POLLIN, 0};
  fds[n++] = {s_tfd, POLLIN, 0};
  if (watched) {
    std::lock_guard<std::mutex> lock(s_mu);
    for (int i = 0; i < s_nwatched; i++) fds[n++] = {s_watched[i], short(POLLIN | POLLRDHUP), 0};
  }
  uint32_t wait_ms = max_ms >= 2147483648u ? 2147483647u : max_ms;
  int rc;
  if (platform::onVirtualNodeThread()) {
    // The simulated medium owns time: its link serves the wait and ends it on the medium's time.
    fds[TIMER_SLOT].events = 0;
    platform::virtualWait(platform::monotonicNanos() + microsUntilTick(wait_ms) * 1000u, fds, n);
    rc = 1;
  } else {
    int timeout = platform::armTimer(s_tfd, microsUntilTick(wait_ms) * 1000u) ? -1 : int(wait_ms);
    rc = poll(fds, nfds_t(n), timeout);
  }
  bool ready = false;
  if (rc > 0) {
    if (fds[WAKE_SLOT].revents) drain(s_efd);
    if (fds[TIMER_SLOT].revents) drain(s_tfd);
    ready = collectWatched(fds, n);
  }
  if (watched) {
    std::lock_guard<std::mutex> lock(s_mu);
    s_fdReady = ready;
  }
}

}  // namespace

void tobu_wake() {
  uint64_t one = 1;
  ssize_t ignored = write(wakeFd(), &one, sizeof(one));
  (void)ignored;
}

void tobu_idle(uint32_t max_ms) { idleWait(max_ms, true); }

void tobu_idle_radio(uint32_t max_ms) { idleWait(max_ms, false); }

void tobu_watch_fd(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(s_mu);
  for (int i = 0; i < s_nwatched; i++) {
    if (s_watched[i] == fd) return;
  }
  if (s_nwatched < MAX_WATCHED) s_watched[s_nwatched++] = fd;
}

void tobu_unwatch_fd(int fd) {
  std::lock_guard<std::mutex> lock(s_mu);
  for (int i = 0; i < s_nwatched; i++) {
    if (s_watched[i] == fd) {
      removeWatchedAt(i);
      return;
    }
  }
}

bool tobu_idle_fd_ready() {
  std::lock_guard<std::mutex> lock(s_mu);
  bool ready = s_fdReady;
  s_fdReady = false;
  return ready;
}
