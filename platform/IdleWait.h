#pragma once
// A node's idle wait: one event counter that any thread can signal, a timer that ends a wait on
// time, and an optional list of watched descriptors.
#include <poll.h>

#include <cstdint>
#include <mutex>

namespace platform {

class NodeContext;

class IdleWait {
 public:
  static constexpr int MAX_WATCHED = 16;

  explicit IdleWait(NodeContext& node) : _node(node) {}
  ~IdleWait();
  IdleWait(const IdleWait&) = delete;
  IdleWait& operator=(const IdleWait&) = delete;

  /// Wakes the wait (now, or the next one if nobody waits). Safe from any thread.
  void wake();
  /// Waits up to max_ms for a wake or, when `watched`, a watched descriptor; 0 returns at once.
  void wait(uint32_t max_ms, bool watched);
  void watch(int fd);
  void unwatch(int fd);
  /// Whether the last wait that watched descriptors saw one ready; clears the flag.
  bool takeFdReady();

 private:
  void openDescriptors();
  /// Looks at the watched entries of a finished poll: any event means ready; broken ones leave.
  bool collectWatched(const pollfd* fds, int n);
  uint64_t microsLeftOf(uint32_t wait_ms);
  void removeWatchedAt(int i);

  NodeContext& _node;
  int _efd = -1;
  int _tfd = -1;
  std::once_flag _once;
  std::mutex _mu;  // guards the watch list and _fd_ready
  int _watched[MAX_WATCHED] = {};
  int _nwatched = 0;
  bool _fd_ready = false;
};

}  // namespace platform
