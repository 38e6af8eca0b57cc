/*
 * Keeps a map from station id to address and last join time, and judges whether a new join fits
 * the limits. refusal changes nothing, so add has to follow it; renew moves on the join time that
 * silent measures. A silent member stays in the map, and in the counts, until remove is called.
 */
#include "Membership.h"

#include <netinet/in.h>

#include <cstring>

namespace simradio {

namespace {

// Compares raw bytes, so the port counts too; what lies beyond alen is left out.
bool sameAddress(const sockaddr_storage& a, socklen_t alen, const sockaddr_storage& b, socklen_t blen) {
  return alen == blen && memcmp(&a, &b, alen) == 0;
}

/// The same host, whatever the port.
bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

}  // namespace

const Membership::Member* Membership::find(int32_t id) const {
  auto it = _members.find(id);
  return it == _members.end() ? nullptr : &it->second;
}

bool Membership::joinedFrom(int32_t id, const sockaddr_storage& from, socklen_t from_len) const {
  const Member* m = find(id);
  return m && sameAddress(m->addr, m->len, from, from_len);
}

std::optional<JoinRefusal> Membership::refusal(int32_t id, const sockaddr_storage& from, socklen_t from_len,
                                               double now_ms) const {
  // A station that has gone silent no longer holds its id, even before it is swept away.
  const Member* held = find(id);
  if (held && !silent(*held, now_ms)) return JoinRefusal::IdTaken;
  size_t at_address = 0, at_host = 0;
  for (const auto& [other, member] : _members) {
    // A silent station's own old entry must not count against its return.
    if (other == id) continue;
    if (sameAddress(member.addr, member.len, from, from_len)) at_address++;
    if (sameHost(member.addr, from)) at_host++;
  }
  if (at_address >= _limits.perAddress || at_host >= _limits.perHost) return JoinRefusal::TooManyAtAddress;
  // Taking over a held id adds no entry, so a full map does not stop it.
  if (!held && _members.size() >= _limits.total) return JoinRefusal::MediumFull;
  return std::nullopt;
}

void Membership::add(int32_t id, const sockaddr_storage& from, socklen_t from_len, double now_ms) {
  Member& m = _members[id];
  m.addr = from;
  m.len = from_len;
  m.lastJoinMs = now_ms;
}

// The id must be a member already: operator[] would make an entry without an address for another.
void Membership::renew(int32_t id, double now_ms) { _members[id].lastJoinMs = now_ms; }

void Membership::remove(int32_t id) { _members.erase(id); }

// Several ids may share an address; the lowest is returned, as the map is ordered by id.
std::optional<int32_t> Membership::at(const sockaddr_storage& addr, socklen_t len) const {
  for (const auto& [id, member] : _members) {
    if (sameAddress(member.addr, member.len, addr, len)) return id;
  }
  return std::nullopt;
}

bool Membership::silent(const Member& member, double now_ms) const {
  // Exactly at the limit counts as silent: with 1000 ms, a join at 500 lasts until just before
  // 1500.
  return !(now_ms - member.lastJoinMs < double(_limits.expiryMs));
}

}  // namespace simradio
