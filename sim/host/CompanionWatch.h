#pragma once
// The companion ports of every hosted node, waited on as one descriptor: a look at them costs what
// arrived, not a test of every node's listener and client (a thousand nodes hold two thousand).
#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "HostedNode.h"

namespace meshhost {

class CompanionWatch {
 public:
  CompanionWatch();
  CompanionWatch(const CompanionWatch&) = delete;
  CompanionWatch& operator=(const CompanionWatch&) = delete;
  ~CompanionWatch();

  /// Readable when a port has something: to be waited on beside other descriptors.
  int fd() const { return _epoll; }
  /// Brings the set in line with what each node's port wants waited on now (a client comes and
  /// goes, and is not waited on while its node's buffer is full).
  void update(const std::vector<std::unique_ptr<HostedNode>>& nodes);
  /// Takes what arrived on the ports, without waiting: the indices of the nodes that got bytes to
  /// read, in index order.
  const std::vector<uint32_t>& collect(const std::vector<std::unique_ptr<HostedNode>>& nodes);

 private:
  /// What is registered for a node: its port's descriptors and the client session they belong to
  /// (a new client may get the number of the one before).
  struct Watched {
    pollfd fds[2];
    int count = 0;
    uint32_t session = 0;
  };
  static bool same(const Watched& a, const Watched& b);

  int _epoll;
  std::vector<Watched> _watched;  // by node index
  std::vector<uint32_t> _changed;
  std::vector<Watched> _wanted;
  std::vector<epoll_event> _events;
  std::vector<uint64_t> _ready;  // node index << 1 | which of its descriptors
  std::vector<uint32_t> _arrived;
};

}  // namespace meshhost
