#include "IdleWait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Clock.h"
#include "NodeContext.h"

namespace platform {

namespace {

constexpr int WAKE_SLOT = 0, TIMER_SLOT = 1, FIRST_WATCHED_SLOT = 2;

/// Empties an event counter or a timer: one read takes all of either.
void drain(int fd) {
  uint64_t count;
  ssize_t ignored = read(fd, &count, sizeof(count));
  (void)ignored;
}

}  // namespace

IdleWait::~IdleWait() {
  if (_efd >= 0) close(_efd);
  if (_tfd >= 0) close(_tfd);
}

void IdleWait::openDescriptors() {
  std::call_once(_once, [this] {
    _efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    _tfd = createTimer();
  });
}

void IdleWait::wake() {
  openDescriptors();
  uint64_t one = 1;
  ssize_t ignored = write(_efd, &one, sizeof(one));
  (void)ignored;
}

void IdleWait::removeWatchedAt(int i) {
  _watched[i] = _watched[_nwatched - 1];
  _nwatched--;
}

bool IdleWait::collectWatched(const pollfd* fds, int n) {
  std::lock_guard<std::mutex> lock(_mu);
  bool ready = false;
  for (int i = FIRST_WATCHED_SLOT; i < n; i++) {
    if (!fds[i].revents) continue;
    ready = true;
    if (fds[i].revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) {
      for (int j = 0; j < _nwatched; j++) {
        if (_watched[j] == fds[i].fd) {
          removeWatchedAt(j);
          break;
        }
      }
    }
  }
  return ready;
}

uint64_t IdleWait::microsLeftOf(uint32_t wait_ms) {
  // The caller counted whole milliseconds from millis(), so waiting wait_ms from now would overshoot
  // its deadline by the part of the current millisecond already gone.
  return uint64_t(wait_ms) * 1000u - _node.micros() % 1000u;
}

void IdleWait::wait(uint32_t max_ms, bool watched) {
  if (max_ms == 0) return;
  openDescriptors();
  pollfd fds[FIRST_WATCHED_SLOT + MAX_WATCHED];
  int n = 0;
  fds[n++] = {_efd, POLLIN, 0};
  fds[n++] = {_tfd, POLLIN, 0};
  if (watched) {
    std::lock_guard<std::mutex> lock(_mu);
    for (int i = 0; i < _nwatched; i++) fds[n++] = {_watched[i], short(POLLIN | POLLRDHUP), 0};
  }
  uint32_t wait_ms = max_ms >= 2147483648u ? 2147483647u : max_ms;
  int rc;
  if (onVirtualNodeThread()) {
    // The simulated medium owns time: its link serves the wait and ends it on the medium's time.
    // Every reading moves virtual time on, so the order of the two readings is part of the run:
    // the start of the wait first, then the part of the millisecond already gone.
    fds[TIMER_SLOT].events = 0;
    uint64_t start = monotonicNanos();
    virtualWait(start + microsLeftOf(wait_ms) * 1000u, fds, n);
    rc = 1;
  } else {
    int timeout = armTimer(_tfd, microsLeftOf(wait_ms) * 1000u) ? -1 : int(wait_ms);
    rc = poll(fds, nfds_t(n), timeout);
  }
  bool ready = false;
  if (rc > 0) {
    if (fds[WAKE_SLOT].revents) drain(_efd);
    if (fds[TIMER_SLOT].revents) drain(_tfd);
    ready = collectWatched(fds, n);
  }
  if (watched) {
    std::lock_guard<std::mutex> lock(_mu);
    _fd_ready = ready;
  }
}

void IdleWait::watch(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(_mu);
  for (int i = 0; i < _nwatched; i++) {
    if (_watched[i] == fd) return;
  }
  if (_nwatched < MAX_WATCHED) _watched[_nwatched++] = fd;
}

void IdleWait::unwatch(int fd) {
  std::lock_guard<std::mutex> lock(_mu);
  for (int i = 0; i < _nwatched; i++) {
    if (_watched[i] == fd) {
      removeWatchedAt(i);
      return;
    }
  }
}

bool IdleWait::takeFdReady() {
  std::lock_guard<std::mutex> lock(_mu);
  bool ready = _fd_ready;
  _fd_ready = false;
  return ready;
}

}  // namespace platform
