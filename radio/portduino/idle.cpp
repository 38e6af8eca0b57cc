#include "idle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace {

int s_efd = -1;
std::once_flag s_once;
std::mutex s_mu;
int s_watched[MAX_WATCHED];
int s_nwatched = 0;
bool s_fdReady = false;

int wakeFd() {
  std::call_once(s_once, [] { s_efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  return s_efd;
}

void drainWake() {
  uint64_t count;
  while (read(s_efd, &count, sizeof(count)) == ssize_t(sizeof(count))) {
  }
}

void removeWatchedAt(int i) {
  s_watched[i] = s_watched[s_nwatched - 1];
  s_nwatched--;
}

/// Looks at the watched entries of a finished poll: any event means ready; broken ones leave.
bool collectWatched(const pollfd* fds, int n) {
  std::lock_guard<std::mutex> lock(s_mu);
  bool ready = false;
  for (int i = 1; i < n; i++) {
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
  pollfd fds[1 + MAX_WATCHED];
  int n = 0;
  fds[n++] = {wakeFd(), POLLIN, 0};
  if (watched) {
    std::lock_guard<std::mutex> lock(s_mu);
    for (int i = 0; i < s_nwatched; i++) fds[n++] = {s_watched[i], short(POLLIN | POLLRDHUP), 0};
  }
  int timeout = max_ms >= 2147483648u ? 2147483647 : int(max_ms);
  int rc = poll(fds, nfds_t(n), timeout);
  bool ready = false;
  if (rc > 0) {
    if (fds[0].revents) drainWake();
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
