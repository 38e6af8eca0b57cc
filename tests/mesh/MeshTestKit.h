#pragma once
// Test doubles for the mesh layer: a clock the test steps by hand, a radio whose receptions and
// transmissions are scripted, a tiny in-process medium that joins such radios, and a routing node
// whose hooks record what reached them.
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "GroupChannel.h"
#include "Identity.h"
#include "Mesh.h"
#include "MillisecondClock.h"
#include "RNG.h"
#include "RTCClock.h"
#include "Radio.h"
#include "helpers/SimpleMeshTables.h"
#include "helpers/StaticPoolPacketManager.h"

namespace meshtest {

using Bytes = std::vector<uint8_t>;

class ManualClock : public mesh::MillisecondClock {
 public:
  explicit ManualClock(uint64_t start = 1000) : now(start) {}
  uint64_t getMillis() override { return now; }
  uint64_t now;
};

class FixedRTC : public mesh::RTCClock {
 public:
  uint32_t getCurrentTime() override { return time; }
  void setCurrentTime(uint32_t t) override { time = t; }
  uint32_t time = 1700000000;
};

/// Random bytes from a fixed byte value (0 makes nextInt return its minimum).
class ConstRNG : public mesh::RNG {
 public:
  void random(uint8_t* dest, size_t count) override { memset(dest, value, count); }
  uint8_t value = 0;
};

/// Deterministic bytes for keys in tests (never for real keys).
class SeqRNG : public mesh::RNG {
 public:
  explicit SeqRNG(uint32_t seed) : state(seed) {}
  void random(uint8_t* dest, size_t count) override {
    for (size_t i = 0; i < count; i++) {
      state = state * 1103515245u + 12345u;
      dest[i] = (uint8_t)(state >> 16);
    }
  }
  uint32_t state;
};

/// A key pair whose public key starts with `first_byte` (its one-byte hash).
inline mesh::LocalIdentity identityWithHash(uint8_t first_byte, uint32_t seed = 1) {
  for (;;) {
    SeqRNG rng(seed++);
    mesh::LocalIdentity id(&rng);
    if (id.pub_key[0] == first_byte) return id;
  }
}

struct RxFrame {
  Bytes bytes;
  float snr;
  float rssi;
};

/// A radio whose receptions are queued by the test and whose transmissions are recorded. A
/// transmission completes on its own once its airtime has passed on the clock, unless the test
/// holds the completion back.
class ScriptedRadio : public mesh::Radio {
 public:
  explicit ScriptedRadio(ManualClock& clock) : _clock(clock) {}

  void begin() override { begin_calls++; }
  int recvRaw(uint8_t* bytes, int sz) override {
    if (rx.empty()) return 0;
    RxFrame f = rx.front();
    rx.pop_front();
    int len = (int)f.bytes.size() < sz ? (int)f.bytes.size() : sz;
    if (len > 0) memcpy(bytes, f.bytes.data(), len);
    last_snr = f.snr;
    last_rssi = f.rssi;
    return len;
  }
  uint32_t getEstAirtimeFor(int len_bytes) override {
    return airtime_fn ? airtime_fn(len_bytes) : airtime_base_ms + airtime_per_byte_ms * (uint32_t)len_bytes;
  }
  float packetScore(float snr, int packet_len) override {
    (void)snr, (void)packet_len;
    return score;
  }
  bool startSendRaw(const uint8_t* bytes, int len) override {
    if (!start_ok) return false;
    Bytes frame(bytes, bytes + len);
    sent.push_back(frame);
    sent_at.push_back(_clock.now);
    transmitting = true;
    tx_end = _clock.now + getEstAirtimeFor(len);
    if (on_transmit) on_transmit(frame);
    return true;
  }
  bool isSendComplete() override { return transmitting && !hold_completion && _clock.now >= tx_end; }
  void onSendFinished() override {
    transmitting = false;
    finished_calls++;
  }
  void triggerNoiseFloorCalibrate(int threshold) override {
    calib_calls++;
    last_threshold = threshold;
  }
  void setCADEnabled(bool enable) override { cad_enabled = enable; }
  void resetAGC() override { agc_resets++; }
  bool isInRecvMode() override { return in_recv && !transmitting; }
  int pollMillis() override { return poll_millis; }
  bool isReceiving() override {
    busy_checks.push_back(_clock.now);
    return busy;
  }
  float getLastRSSI() override { return last_rssi; }
  float getLastSNR() override { return last_snr; }

  void queueRx(const Bytes& frame, float snr = 8.0f, float rssi = -80.0f) {
    rx.push_back({frame, snr, rssi});
  }

  std::deque<RxFrame> rx;
  std::vector<Bytes> sent;
  std::vector<uint64_t> sent_at;
  std::vector<uint64_t> busy_checks;
  std::function<void(const Bytes&)> on_transmit;
  std::function<uint32_t(int)> airtime_fn;
  uint32_t airtime_base_ms = 20;
  uint32_t airtime_per_byte_ms = 0;
  float score = 1.0f;
  bool start_ok = true;
  bool hold_completion = false;
  bool transmitting = false;
  uint64_t tx_end = 0;
  bool in_recv = true;
  bool busy = false;
  int poll_millis = -1;
  float last_snr = 0, last_rssi = 0;
  int begin_calls = 0, finished_calls = 0, calib_calls = 0, agc_resets = 0, last_threshold = 0;
  bool cad_enabled = false;

 private:
  ManualClock& _clock;
};

/// A routing node whose receive hooks record what reached them and whose policy hooks are plain
/// fields.
class TestMesh : public mesh::Mesh {
 public:
  struct Peer {
    mesh::Identity id;
    uint8_t secret[32];
  };
  struct PeerData {
    uint8_t type;
    int sender_idx;
    Bytes data;
  };
  struct PathRecv {
    int sender_idx;
    Bytes path;
    uint8_t path_len;
    uint8_t extra_type;
    Bytes extra;
  };
  struct Trace {
    uint32_t tag, auth_code;
    uint8_t flags;
    Bytes snrs, hashes;
  };

  TestMesh(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng, mesh::RTCClock& rtc,
           mesh::PacketManager& mgr, mesh::MeshTables& tables)
      : Mesh(radio, ms, rng, rtc, mgr, tables) {}

  using Mesh::forwardMultipartDirect;
  using Mesh::onRecvPacket;
  using Mesh::routeRecvPacket;

  /// Adds a peer and the pairwise secret this node shares with it.
  void addPeer(const mesh::Identity& id) {
    Peer p;
    p.id = id;
    self_id.calcSharedSecret(p.secret, id);
    peers.push_back(p);
  }

  // Policy fields.
  bool forward = false;
  bool filter_floods = false;
  bool accept_paths = true;
  bool mark_acks = false;
  uint8_t extra_acks = 0;
  uint32_t direct_delay = 0;
  int rx_delay = -1;  // < 0: base behaviour
  uint64_t window_ms = 3600000;
  int agc_interval = 0;
  int tx_logs = 0, tx_fails = 0;

  std::vector<Peer> peers;
  std::vector<mesh::GroupChannel> channels;

  // What arrived.
  std::vector<uint32_t> acks;
  std::vector<uint8_t> ack_types;
  std::vector<PeerData> peer_data;
  std::vector<PathRecv> paths;
  std::vector<mesh::Identity> adverts;
  std::vector<Bytes> advert_data;
  std::vector<Bytes> anon_data;
  std::vector<Bytes> group_data;
  std::vector<Trace> traces;
  int control_count = 0, raw_count = 0;

 protected:
  bool filterRecvFloodPacket(mesh::Packet*) override { return filter_floods; }
  bool allowPacketForward(const mesh::Packet*) const override { return forward; }
  uint32_t getDirectRetransmitDelay(const mesh::Packet*) const override { return direct_delay; }
  uint8_t getExtraAckTransmitCount() const override { return extra_acks; }
  uint64_t getDutyCycleWindowMs() const override { return window_ms; }
  int getAGCResetInterval() const override { return agc_interval; }
  void logTx(mesh::Packet*, int) override { tx_logs++; }
  void logTxFail(mesh::Packet*, int) override { tx_fails++; }
  int calcRxDelay(float score, uint32_t air_time) const override {
    return rx_delay < 0 ? Mesh::calcRxDelay(score, air_time) : rx_delay;
  }

  int searchPeersByHash(const uint8_t* hash) override {
    _matches.clear();
    for (size_t i = 0; i < peers.size(); i++) {
      if (peers[i].id.pub_key[0] == hash[0]) _matches.push_back((int)i);
    }
    return (int)_matches.size();
  }
  void getPeerSharedSecret(uint8_t* dest, int peer_idx) override {
    memcpy(dest, peers[_matches[peer_idx]].secret, 32);
  }
  void onPeerDataRecv(mesh::Packet*, uint8_t type, int sender_idx, const uint8_t*, uint8_t* data,
                      size_t len) override {
    data[len] = 0;  // hooks may write one byte past the plaintext
    peer_data.push_back({type, _matches[sender_idx], Bytes(data, data + len)});
  }
  bool onPeerPathRecv(mesh::Packet*, int sender_idx, const uint8_t*, uint8_t* path, uint8_t path_len,
                      uint8_t extra_type, uint8_t* extra, uint8_t extra_len) override {
    size_t pb = (size_t)(path_len & 0x3F) * ((path_len >> 6) + 1);
    paths.push_back({_matches[sender_idx], Bytes(path, path + pb), path_len, extra_type,
                     Bytes(extra, extra + extra_len)});
    return accept_paths;
  }
  void onAdvertRecv(mesh::Packet*, const mesh::Identity& id, uint32_t, const uint8_t* app_data,
                    size_t len) override {
    adverts.push_back(id);
    advert_data.push_back(Bytes(app_data, app_data + len));
  }
  void onAnonDataRecv(mesh::Packet*, const uint8_t*, const mesh::Identity&, uint8_t* data,
                      size_t len) override {
    data[len] = 0;
    anon_data.push_back(Bytes(data, data + len));
  }
  int searchChannelsByHash(const uint8_t* hash, mesh::GroupChannel* dest, int max_matches) override {
    int n = 0;
    for (auto& ch : channels) {
      if (n < max_matches && ch.hash[0] == hash[0]) dest[n++] = ch;
    }
    return n;
  }
  void onGroupDataRecv(mesh::Packet*, uint8_t, const mesh::GroupChannel&, uint8_t* data,
                       size_t len) override {
    data[len] = 0;
    group_data.push_back(Bytes(data, data + len));
  }
  void onTraceRecv(mesh::Packet* packet, uint32_t tag, uint32_t auth_code, uint8_t flags, const uint8_t* snrs,
                   const uint8_t* hashes, uint8_t len) override {
    traces.push_back(
        {tag, auth_code, flags, Bytes(snrs, snrs + packet->getPathHashCount()), Bytes(hashes, hashes + len)});
  }
  void onControlDataRecv(mesh::Packet*) override { control_count++; }
  void onRawDataRecv(mesh::Packet*) override { raw_count++; }
  void onAckRecv(mesh::Packet* packet, uint32_t code) override {
    acks.push_back(code);
    ack_types.push_back(packet->getPayloadType());
    if (mark_acks) packet->markDoNotRetransmit();
  }

 private:
  std::vector<int> _matches;
};

/// A packet pool lives as long as the process (its packets are never deleted); keeping every pool
/// reachable tells the leak checker so.
inline StaticPoolPacketManager& newPool(int size = 16) {
  static auto* pools = new std::vector<StaticPoolPacketManager*>();
  pools->push_back(new StaticPoolPacketManager(size));
  return *pools->back();
}

/// One node with its own radio, pool and seen table, on a shared clock.
struct Node {
  Node(ManualClock& clock, uint8_t hash, uint32_t seed = 1)
      : radio(clock), pool(newPool()), mesh(radio, clock, rng, rtc, pool, tables) {
    mesh.self_id = identityWithHash(hash, seed);
    mesh.begin();
  }
  /// Takes the first queued outbound packet, as the transmitter would.
  mesh::Packet* takeOutbound() { return pool.removeOutboundByIdx(0); }

  ScriptedRadio radio;
  ConstRNG rng;
  FixedRTC rtc;
  StaticPoolPacketManager& pool;
  SimpleMeshTables tables;
  TestMesh mesh;
};

/// Encodes a packet as it would go on the air.
inline Bytes encode(const mesh::Packet* pkt) {
  uint8_t raw[256];
  int len = pkt->writeTo(raw);
  return Bytes(raw, raw + len);
}

}  // namespace meshtest
