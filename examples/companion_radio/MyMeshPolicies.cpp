// The companion node's answers to the policy questions of the layers below: delays, time-outs,
// forwarding, flood scope and which newly heard nodes become contacts.
#include <cmath>
#include <cstring>

#include "MyMesh.h"

namespace {

const FreqRange repeat_freq_ranges[] = {{150000, 2500000}};

/// The multi-part acknowledgement count field holds at most this many remaining copies.
constexpr uint8_t MAX_EXTRA_ACKS = 15;
/// The dispatcher holds a flood back at most this long; longer delays are not worth computing.
constexpr double MAX_RX_DELAY_MS = 32000.0;

constexpr uint8_t AUTOADD_OVERWRITE_OLDEST = 0x01;

constexpr float MAX_AIRTIME_FACTOR = 9.0f;
constexpr float MAX_RX_DELAY_BASE = 20.0f;

float clampTiming(float v, float hi) {
  if (!(v > 0.0f)) return 0.0f;
  return v > hi ? hi : v;
}

/// The autoadd_config bit that lets adverts of `type` be added; 0 for types that have none.
uint8_t autoAddBitFor(uint8_t type) { return type >= 1 && type <= 4 ? uint8_t(1u << type) : 0; }

}  // namespace

bool MyMesh::isValidClientRepeatFreq(uint32_t f_khz) {
  for (const FreqRange& r : repeat_freq_ranges)
    if (r.lower_freq <= f_khz && f_khz <= r.upper_freq) return true;
  return false;
}

const FreqRange* MyMesh::repeatFreqRanges(size_t& count) {
  count = sizeof(repeat_freq_ranges) / sizeof(repeat_freq_ranges[0]);
  return repeat_freq_ranges;
}

// ---- dispatcher ----

// The timing values are stored as the application gave them; what is used stays within the ranges
// that a start brings them into, so that a huge value can neither silence the node nor overflow a delay.
float MyMesh::getAirtimeBudgetFactor() const {
  return clampTiming(_prefs.airtime_factor, MAX_AIRTIME_FACTOR);
}

int MyMesh::calcRxDelay(float score, uint32_t air_time) const {
  float base = clampTiming(_prefs.rx_delay_base, MAX_RX_DELAY_BASE);
  if (!(base > 0.0f)) return 0;
  float p = powf(base, 0.85f - score);
  double delay = double(air_time) * (double(p) - 1.0);
  // Clamped before the conversion, so that no base can overflow an int.
  if (delay < -1.0) delay = -1.0;
  if (delay > MAX_RX_DELAY_MS) delay = MAX_RX_DELAY_MS;
  return int(delay);
}

// ---- routing ----

bool MyMesh::filterRecvFloodPacket(mesh::Packet* packet) {
  (void)packet;
  return false;
}

bool MyMesh::allowPacketForward(const mesh::Packet* packet) const {
  (void)packet;
  return _prefs.isRepeatEn();
}

namespace {

uint32_t forwardDelay(mesh::Radio& radio, mesh::RNG& rng, const mesh::Packet* packet, float factor) {
  uint32_t t = radio.getEstAirtimeFor(int(packet->payload_len) + packet->getPathByteLen() + 2);
  uint32_t d = uint32_t(float(t) * factor);
  return rng.nextInt(0, 5 * d + 1);
}

}  // namespace

uint32_t MyMesh::getRetransmitDelay(const mesh::Packet* packet) const {
  return forwardDelay(*_radio, *getRNG(), packet, 0.5f);
}

uint32_t MyMesh::getDirectRetransmitDelay(const mesh::Packet* packet) const {
  return forwardDelay(*_radio, *getRNG(), packet, 0.2f);
}

uint8_t MyMesh::getExtraAckTransmitCount() const {
  return _prefs.multi_acks < MAX_EXTRA_ACKS ? _prefs.multi_acks : MAX_EXTRA_ACKS;
}

// ---- acknowledgement time-outs ----

uint32_t MyMesh::calcFloodTimeoutMillisFor(uint32_t pkt_airtime_millis) const {
  return uint32_t(500.0f + 16.0f * float(pkt_airtime_millis));
}

uint32_t MyMesh::calcDirectTimeoutMillisFor(uint32_t pkt_airtime_millis, uint8_t path_len) const {
  return directTimeoutForHops(pkt_airtime_millis, mesh::Packet::pathHashCount(path_len));
}

uint32_t MyMesh::directTimeoutForHops(uint32_t pkt_airtime_millis, uint32_t hops) const {
  return uint32_t(500.0f + (6.0f * float(pkt_airtime_millis) + 250.0f) * float(hops + 1));
}

// ---- contact auto-add ----

bool MyMesh::isAutoAddEnabled() const { return (_prefs.manual_add_contacts & 1) == 0; }

bool MyMesh::shouldAutoAddContactType(uint8_t type) const {
  if (isAutoAddEnabled()) return true;
  uint8_t bit = autoAddBitFor(type);
  return bit != 0 && (_prefs.autoadd_config & bit) != 0;
}

bool MyMesh::shouldOverwriteWhenFull() const { return (_prefs.autoadd_config & AUTOADD_OVERWRITE_OLDEST) != 0; }

uint8_t MyMesh::getAutoAddMaxHops() const { return _prefs.autoadd_max_hops; }

// ---- flood scope ----

void MyMesh::sendFloodScoped(const TransportKey& scope, mesh::Packet* pkt, uint32_t delay_millis) {
  uint8_t hash_size = uint8_t(_prefs.path_hash_mode + 1);
  if (scope.isNull()) {
    sendFlood(pkt, delay_millis, hash_size);
    return;
  }
  uint16_t codes[2] = {scope.calcTransportCode(pkt), 0};
  sendFlood(pkt, codes, delay_millis, hash_size);
}

TransportKey MyMesh::ownFloodScope() const {
  TransportKey scope{};
  if (send_unscoped) return scope;
  if (!send_scope.isNull()) return send_scope;
  memcpy(scope.key, _prefs.default_scope_key, sizeof(scope.key));
  return scope;
}

void MyMesh::sendFloodScoped(const ContactInfo& recipient, mesh::Packet* pkt, uint32_t delay_millis) {
  (void)recipient;
  sendFloodScoped(ownFloodScope(), pkt, delay_millis);
}

void MyMesh::sendFloodScoped(const mesh::GroupChannel& channel, mesh::Packet* pkt, uint32_t delay_millis) {
  (void)channel;
  sendFloodScoped(ownFloodScope(), pkt, delay_millis);
}
