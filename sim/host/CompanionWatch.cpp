#include "CompanionWatch.h"

#include <unistd.h>

#include <algorithm>

namespace meshhost {

CompanionWatch::CompanionWatch() : _epoll(epoll_create1(EPOLL_CLOEXEC)) {}

CompanionWatch::~CompanionWatch() {
  if (_epoll >= 0) close(_epoll);
}

bool CompanionWatch::same(const Watched& a, const Watched& b) {
  if (a.count != b.count || a.session != b.session) return false;
  for (int i = 0; i < a.count; i++) {
    if (a.fds[i].fd != b.fds[i].fd) return false;
  }
  return true;
}

void CompanionWatch::update(const std::vector<std::unique_ptr<HostedNode>>& nodes) {
  _watched.resize(nodes.size());
  _changed.clear();
  _wanted.clear();
  for (uint32_t index = 0; index < nodes.size(); index++) {
    Watched now;
    nodes[index]->companion().addTo(now.fds, now.count);
    now.session = nodes[index]->companion().session();
    if (same(now, _watched[index])) continue;
    _changed.push_back(index);
    _wanted.push_back(now);
  }
  // Every stale descriptor goes before any new one comes: a number a port let go of may already be
  // another port's (a closed descriptor has left the set by itself, so removing it again fails).
  for (uint32_t index : _changed) {
    const Watched& old = _watched[index];
    for (int i = 0; i < old.count; i++) epoll_ctl(_epoll, EPOLL_CTL_DEL, old.fds[i].fd, nullptr);
  }
  for (size_t k = 0; k < _changed.size(); k++) {
    for (int i = 0; i < _wanted[k].count; i++) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = uint64_t(_changed[k]) << 1 | uint64_t(i);
      epoll_ctl(_epoll, EPOLL_CTL_ADD, _wanted[k].fds[i].fd, &e);
    }
    _watched[_changed[k]] = _wanted[k];
  }
}

const std::vector<uint32_t>& CompanionWatch::collect(const std::vector<std::unique_ptr<HostedNode>>& nodes) {
  _events.resize(2 * nodes.size() + 1);
  int n = epoll_wait(_epoll, _events.data(), int(_events.size()), 0);
  _ready.clear();
  for (int i = 0; i < n; i++) _ready.push_back(_events[i].data.u64);
  std::sort(_ready.begin(), _ready.end());  // in node order, the listener before the client
  _arrived.clear();
  for (size_t k = 0; k < _ready.size();) {
    uint32_t index = uint32_t(_ready[k] >> 1);
    Watched& w = _watched[index];
    for (int i = 0; i < w.count; i++) w.fds[i].revents = 0;
    for (; k < _ready.size() && _ready[k] >> 1 == index; k++) w.fds[_ready[k] & 1].revents = POLLIN;
    if (nodes[index]->companion().collect(w.fds, w.count)) _arrived.push_back(index);
  }
  return _arrived;
}

}  // namespace meshhost
