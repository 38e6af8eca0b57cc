#include "Ether.h"

#include "HostPort.h"
#include "LoraTiming.h"

namespace simradio {

namespace {

// What a transmission must look like to be relayed: an SX1262 radiates -17 to +22 dBm between
// 150 and 960 MHz, with some room for an outside amplifier, and no real frame is empty or takes
// longer than a few minutes (255 bytes at SF12 and 7.8 kHz take under 4).
constexpr float MIN_TX_POWER_DBM = -20.0f;
constexpr float MAX_TX_POWER_DBM = 30.0f;
constexpr uint32_t MIN_FREQ_HZ = 150000000;
constexpr uint32_t MAX_FREQ_HZ = 960000000;
constexpr uint64_t MAX_AIRTIME_NS = 300ull * 1000000000ull;

/// Why a transmission cannot be real, or null when it can.
const char* implausibility(const AirFrame& f) {
  if (f.len == 0) return "empty frame";
  if (!(f.powerDbm >= MIN_TX_POWER_DBM && f.powerDbm <= MAX_TX_POWER_DBM)) return "power out of range";
  if (f.freqHz < MIN_FREQ_HZ || f.freqHz > MAX_FREQ_HZ) return "frequency out of range";
  if (timeOnAirNs(f.lora, f.len) > MAX_AIRTIME_NS) return "time on air too long";
  return nullptr;
}

bool isStationMessage(AirType type) {
  return type == AirType::Join || type == AirType::Leave || type == AirType::Transmit || type == AirType::Cut;
}

}  // namespace

Ether::Ether(const Topology& topology, FILE* log, uint64_t seed, const EtherLimits& limits)
    : MediumRelay(topology, log, seed), _membership(limits) {}

EtherCounters Ether::counters() const {
  EtherCounters c;
  static_cast<MediumCounters&>(c) = _medium.counters();
  c.deliveries -= _socket.undelivered();
  c.malformed = _malformed;
  return c;
}

void Ether::datagram(const uint8_t* buf, size_t len, const sockaddr_storage& from, socklen_t from_len) {
  AirMessage msg;
  const char* why = nullptr;
  if (len > AIR_DATAGRAM_MAX || !decodeAirMessage(buf, len, msg)) {
    why = "not a station message";
  } else if (!isStationMessage(msg.type)) {
    if (handleTimeMessage(msg, from, from_len)) return;
    why = "not a station message";
  } else if (msg.type == AirType::Cut && !_membership.joinedFrom(msg.frame.sender, from, from_len)) {
    why = "cut by another than the sender";  // only the station that sent a frame may cut it short
  } else if (msg.type == AirType::Transmit) {
    why = implausibility(msg.frame);
  }
  if (why) {
    _malformed++;
    _log.line("{\"t_ms\":%.3f,\"event\":\"malformed\",\"addr\":\"%s\",\"len\":%zu,\"reason\":\"%s\"}\n",
              elapsedMs(), formatAddress(from, from_len).c_str(), len, why);
    return;
  }
  if (msg.type == AirType::Join) {
    join(msg.station, from, from_len);
  } else if (msg.type == AirType::Leave) {
    leave(msg.station, from, from_len);
  } else {
    onAir(msg);
  }
}

void Ether::unreachable(const sockaddr_storage& addr, socklen_t len) {
  std::optional<int32_t> id = _membership.at(addr, len);
  if (!id) return;
  noteMembership("gone", *id, addr, len, nullptr);
  removeStation(*id);
}

void Ether::join(int32_t id, const sockaddr_storage& from, socklen_t from_len) {
  double now = elapsedMs();
  uint8_t buf[AIR_DATAGRAM_MAX];
  if (_membership.joinedFrom(id, from, from_len)) {
    _membership.renew(id, now);  // a keep-alive
  } else if (std::optional<JoinRefusal> why = _membership.refusal(id, from, from_len, now)) {
    // If the holder has gone, its port answers this with "unreachable" and it is forgotten before
    // the newcomer asks again.
    if (*why == JoinRefusal::IdTaken) probe(*_membership.find(id), id);
    noteMembership("refused", id, from, from_len, joinRefusalText(*why));
    _socket.queue(buf, encodeJoinRefused(buf, id, *why), from, from_len);
    return;
  } else {
    _membership.add(id, from, from_len, now);
    _medium.addStation(id);
    stationJoined(id);
    noteMembership("join", id, from, from_len, nullptr);
  }
  _socket.queue(buf, encodeJoinAnswer(buf, id), from, from_len);
}

size_t Ether::encodeJoinAnswer(uint8_t* buf, int32_t id) { return encodeJoinAck(buf, id, float(_medium.captureDb())); }

void Ether::probe(const Membership::Member& holder, int32_t id) {
  uint8_t buf[AIR_DATAGRAM_MAX];
  // Harmless to a live holder.
  _socket.queue(buf, encodeJoinAck(buf, id, float(_medium.captureDb())), holder.addr, holder.len);
}

void Ether::leave(int32_t id, const sockaddr_storage& from, socklen_t from_len) {
  if (!_membership.joinedFrom(id, from, from_len)) return;
  removeStation(id);
  noteMembership("leave", id, from, from_len, nullptr);
}

void Ether::removeStation(int32_t id) {
  _membership.remove(id);
  _medium.removeStation(id);
  stationRemoved(id);
}

void Ether::queueTo(int32_t id, const uint8_t* buf, size_t len, bool delivery) {
  const Membership::Member* m = _membership.find(id);
  if (m) _socket.queue(buf, len, m->addr, m->len, delivery);
}

}  // namespace simradio
