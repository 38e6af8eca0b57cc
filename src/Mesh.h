#pragma once
#include <cstddef>
#include <cstdint>

#include "Dispatcher.h"
#include "GroupChannel.h"
#include "Identity.h"
#include "MeshTables.h"
#include "RNG.h"
#include "RTCClock.h"

namespace mesh {

/// Largest application data an advert carries.
constexpr size_t MAX_ADVERT_DATA_BYTES = 32;
/// Size of the plaintext buffer the receive path decrypts into; hooks may write one byte after the
/// decrypted length, which is why a ciphertext may fill at most MAX_PLAINTEXT_BYTES - 1 bytes.
constexpr size_t MAX_PLAINTEXT_BYTES = 184;

/// The routing layer: decides for every received packet whether it is a trace to extend, a direct
/// packet to pass on, a flood to repeat or something for this node (found by key, decrypted and
/// handed to a hook of the layer above); gives outgoing packets their route, path and priority.
class Mesh : public Dispatcher {
 public:
  Mesh(Radio& radio, MillisecondClock& ms, RNG& rng, RTCClock& rtc, PacketManager& mgr, MeshTables& tables);

  void begin();
  void loop();

  RNG* getRNG() const { return _rng; }
  RTCClock* getRTCClock() const { return _rtc; }
  MeshTables* getTables() const { return _tables; }

  /// This node's key pair; all zero until the node loads or creates it.
  LocalIdentity self_id;

  // Builders: a packet from the pool with route type 0, or null when a limit is broken or the pool
  // is empty.
  Packet* createAdvert(const LocalIdentity& id, const uint8_t* app_data, size_t app_data_len);
  Packet* createPathReturn(const Identity& dest, const uint8_t* secret, const uint8_t* path, uint8_t path_len,
                           uint8_t extra_type, const uint8_t* extra, size_t extra_len);
  Packet* createPathReturn(const uint8_t* dest_hash, const uint8_t* secret, const uint8_t* path,
                           uint8_t path_len, uint8_t extra_type, const uint8_t* extra, size_t extra_len);
  Packet* createDatagram(uint8_t type, const Identity& dest, const uint8_t* secret, const uint8_t* data,
                         size_t data_len);
  Packet* createAnonDatagram(uint8_t type, const LocalIdentity& sender, const Identity& dest,
                             const uint8_t* secret, const uint8_t* data, size_t data_len);
  Packet* createGroupDatagram(uint8_t type, const GroupChannel& channel, const uint8_t* data,
                              size_t data_len);
  Packet* createAck(const uint8_t* ack, uint8_t len);
  Packet* createMultiAck(const uint8_t* ack, uint8_t len, uint8_t remaining);
  Packet* createRawData(const uint8_t* data, size_t len);
  Packet* createTrace(uint32_t tag, uint32_t auth_code, uint8_t flags);
  Packet* createControlData(const uint8_t* data, size_t len);

  // Send operations; a refused packet goes back to the pool.
  void sendFlood(Packet* packet, uint32_t delay_millis = 0, uint8_t path_hash_size = 1);
  void sendFlood(Packet* packet, uint16_t* transport_codes, uint32_t delay_millis = 0,
                 uint8_t path_hash_size = 1);
  /// For a trace `path_len` is a plain byte count of hop hashes; otherwise a path length byte.
  void sendDirect(Packet* packet, const uint8_t* path, uint8_t path_len, uint32_t delay_millis = 0);
  void sendZeroHop(Packet* packet, uint32_t delay_millis = 0);
  void sendZeroHop(Packet* packet, uint16_t* transport_codes, uint32_t delay_millis = 0);

 protected:
  DispatcherAction onRecvPacket(Packet* pkt) override;
  uint32_t getCADFailRetryDelay() const override;

  /// True drops a received flood before any processing.
  virtual bool filterRecvFloodPacket(Packet* packet) {
    (void)packet;
    return false;
  }
  /// Whether this node repeats others' packets; the base never does.
  virtual bool allowPacketForward(const Packet* packet) const {
    (void)packet;
    return false;
  }
  virtual uint32_t getRetransmitDelay(const Packet* packet) const;
  virtual uint32_t getDirectRetransmitDelay(const Packet* packet) const {
    (void)packet;
    return 0;
  }
  virtual uint8_t getExtraAckTransmitCount() const { return 0; }

  /// Number of known peers whose one-byte hash matches; getPeerSharedSecret() then fetches the
  /// secret of the peer_idx-th of them.
  virtual int searchPeersByHash(const uint8_t* hash) {
    (void)hash;
    return 0;
  }
  virtual void getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) { (void)dest_secret, (void)peer_idx; }

  // Receive hooks. The packet stays owned by the routing layer; a hook may mark it
  // do-not-retransmit. `data` buffers have room for one byte after `len`.
  virtual void onPeerDataRecv(Packet* packet, uint8_t type, int sender_idx, const uint8_t* secret,
                              uint8_t* data, size_t len) {
    (void)packet, (void)type, (void)sender_idx, (void)secret, (void)data, (void)len;
  }
  virtual void onTraceRecv(Packet* packet, uint32_t tag, uint32_t auth_code, uint8_t flags,
                           const uint8_t* path_snrs, const uint8_t* path_hashes, uint8_t path_len) {
    (void)packet, (void)tag, (void)auth_code, (void)flags, (void)path_snrs, (void)path_hashes, (void)path_len;
  }
  /// True means the returned path was accepted.
  virtual bool onPeerPathRecv(Packet* packet, int sender_idx, const uint8_t* secret, uint8_t* path,
                              uint8_t path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) {
    (void)packet, (void)sender_idx, (void)secret, (void)path, (void)path_len, (void)extra_type, (void)extra,
        (void)extra_len;
    return false;
  }
  virtual void onAdvertRecv(Packet* packet, const Identity& id, uint32_t timestamp, const uint8_t* app_data,
                            size_t app_data_len) {
    (void)packet, (void)id, (void)timestamp, (void)app_data, (void)app_data_len;
  }
  virtual void onAnonDataRecv(Packet* packet, const uint8_t* secret, const Identity& sender, uint8_t* data,
                              size_t len) {
    (void)packet, (void)secret, (void)sender, (void)data, (void)len;
  }
  virtual void onPathRecv(Packet* packet, Identity& sender, uint8_t* path, uint8_t path_len,
                          uint8_t extra_type, uint8_t* extra, uint8_t extra_len) {
    (void)packet, (void)sender, (void)path, (void)path_len, (void)extra_type, (void)extra, (void)extra_len;
  }
  virtual void onControlDataRecv(Packet* packet) { (void)packet; }
  virtual void onRawDataRecv(Packet* packet) { (void)packet; }
  /// Fills up to `max_matches` candidate channels whose hash matches; returns how many.
  virtual int searchChannelsByHash(const uint8_t* hash, GroupChannel* channels, int max_matches) {
    (void)hash, (void)channels, (void)max_matches;
    return 0;
  }
  virtual void onGroupDataRecv(Packet* packet, uint8_t type, const GroupChannel& channel, uint8_t* data,
                               size_t len) {
    (void)packet, (void)type, (void)channel, (void)data, (void)len;
  }
  virtual void onAckRecv(Packet* packet, uint32_t ack_crc) { (void)packet, (void)ack_crc; }

  // Routing steps, also callable by subclasses.
  /// Repeats a flood when allowed (appending this node's hash), otherwise releases.
  DispatcherAction routeRecvPacket(Packet* packet);
  DispatcherAction forwardMultipartDirect(Packet* pkt);
  /// Sends the acknowledgement of `packet` on along its remaining path, with the extra copies.
  void routeDirectRecvAcks(Packet* packet, uint32_t delay_millis);
  void removeSelfFromPath(Packet* pkt);

 private:
  /// A packet whose payload is `data` as it stands.
  Packet* createVerbatim(uint8_t type, const uint8_t* data, size_t len);
  void queueFlood(Packet* packet, uint8_t route, uint32_t delay_millis, uint8_t path_hash_size);
  void queueZeroHop(Packet* packet, uint8_t route, uint32_t delay_millis);
  DispatcherAction onRecvDirectTrace(Packet* pkt);
  DispatcherAction onRecvDirectForward(Packet* pkt, uint8_t type);
  DispatcherAction onRecvByType(Packet* pkt, uint8_t route, uint8_t type);
  DispatcherAction onRecvAck(Packet* pkt);
  DispatcherAction onRecvPeerDatagram(Packet* pkt, uint8_t route, uint8_t type);
  DispatcherAction onRecvAnonDatagram(Packet* pkt);
  DispatcherAction onRecvGroupDatagram(Packet* pkt, uint8_t type);
  DispatcherAction onRecvAdvert(Packet* pkt);
  DispatcherAction onRecvMultipart(Packet* pkt);
  DispatcherAction onRecvRaw(Packet* pkt);
  /// Tries the candidate key `peer_idx` on a peer datagram; true when its MAC matched and the
  /// datagram was taken (or found undecodable), ending the search.
  bool tryPeerCandidate(Packet* pkt, uint8_t route, uint8_t type, int peer_idx, const uint8_t* secret,
                        const uint8_t* envelope, int envelope_len);
  void answerFloodPathReturn(Packet* pkt, uint8_t src_hash, const uint8_t* secret, const uint8_t* path,
                             uint8_t path_len);
  /// Builds the inner acknowledgement packet of a multi-part packet into `tmp`; false if unusable.
  bool unpackMultipartAck(const Packet* pkt, Packet& tmp) const;
  bool isSelfHash(const uint8_t* hash, int len) const;

  RTCClock* _rtc;
  RNG* _rng;
  MeshTables* _tables;
};

}  // namespace mesh
