#pragma once
// Who has joined the ether, from which address, and when each last renewed its join; and the
// limits that keep one address, one host or everyone together from taking too many ids.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "AirMessage.h"

namespace simradio {

/// How many stations the ether keeps, and for how long without a keep-alive.
struct EtherLimits {
  /// Stations one address (host and port) may hold; a station link needs one.
  size_t perAddress = 4;
  /// Stations one host may hold, over all its ports.
  size_t perHost = 1024;
  size_t total = 4096;
  /// A station that has sent no join for this long is forgotten.
  uint64_t expiryMs = STATION_EXPIRY_MS;
};

class Membership {
 public:
  struct Member {
    sockaddr_storage addr;
    socklen_t len;
    double lastJoinMs;
  };

  explicit Membership(const EtherLimits& limits) : _limits(limits) {}

  const Member* find(int32_t id) const;
  /// Whether station id joined from this address.
  bool joinedFrom(int32_t id, const sockaddr_storage& from, socklen_t from_len) const;
  /// Why a new station with this id at this address cannot join at now_ms, if it cannot.
  std::optional<JoinRefusal> refusal(int32_t id, const sockaddr_storage& from, socklen_t from_len,
                                     double now_ms) const;
  void add(int32_t id, const sockaddr_storage& from, socklen_t from_len, double now_ms);
  /// A keep-alive of a member.
  void renew(int32_t id, double now_ms);
  void remove(int32_t id);
  /// The member at this address, if any.
  std::optional<int32_t> at(const sockaddr_storage& addr, socklen_t len) const;
  /// Whether the member has sent no join for longer than the limit allows.
  bool silent(const Member& member, double now_ms) const;
  const std::map<int32_t, Member>& members() const { return _members; }
  size_t size() const { return _members.size(); }

 private:
  EtherLimits _limits;
  std::map<int32_t, Member> _members;
};

}  // namespace simradio
