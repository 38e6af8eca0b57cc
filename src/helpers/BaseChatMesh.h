#pragma once
#include <cstddef>
#include <cstdint>

#include "Mesh.h"
#include "helpers/AdvertDataHelpers.h"
#include "helpers/ChannelDetails.h"
#include "helpers/ConnectionInfo.h"
#include "helpers/ContactInfo.h"

constexpr int CONTACT_TABLE_SLOTS = 358;
/// Slots 0..7 hold transient contacts (type 0); regular contacts are packed from slot 8.
constexpr int TRANSIENT_CONTACT_SLOTS = 8;
constexpr int MAX_PEER_MATCHES = 8;
constexpr int MAX_GROUP_CHANNELS = 40;
constexpr int MAX_CONNECTIONS = 16;

/// The longest text this node sends (two fewer when the attempt byte is appended).
constexpr int MAX_TEXT_MESSAGE_BYTES = 160;
constexpr int MAX_LOGIN_PASSWORD_BYTES = 15;
/// Most caller bytes a request may be given; the datagram itself holds 163 of them.
constexpr int MAX_REQUEST_DATA_BYTES = 168;

// Text kinds, bits 2-7 of the text flags byte.
constexpr uint8_t TXT_TYPE_PLAIN = 0;
constexpr uint8_t TXT_TYPE_COMMAND = 1;
constexpr uint8_t TXT_TYPE_SIGNED = 2;

// Typed request kinds; the chat layer passes them through uninterpreted.
constexpr uint8_t REQ_TYPE_STATUS = 0x01;
constexpr uint8_t REQ_TYPE_TELEMETRY = 0x03;

class BaseChatMesh;

/// Walks the regular contacts, from slot 8 on.
struct ContactsIterator {
  int next_idx = TRANSIENT_CONTACT_SLOTS;
  bool hasNext(const BaseChatMesh* mesh, ContactInfo& dest);
};

/// The chat layer: contacts learned from adverts, direct messages with acknowledgements and returned
/// paths, requests, logins and keep-alive connections, and group channels. The node class above it
/// supplies the pure hooks and may override the others.
class BaseChatMesh : public mesh::Mesh {
 public:
  // Contact table.
  void resetContacts();
  int getNumContacts() const { return num_contacts - TRANSIENT_CONTACT_SLOTS; }
  int getTotalContactSlots() const { return num_contacts; }
  bool addContact(const ContactInfo& contact);
  bool removeContact(ContactInfo& contact);
  ContactInfo* lookupContactByPubKey(const uint8_t* pub_key, int prefix_len);
  bool getContactByIdx(uint32_t idx, ContactInfo& contact) const;
  ContactsIterator startContactsIterator() const { return ContactsIterator(); }
  void resetPathTo(ContactInfo& recipient) { recipient.out_path_len = OUT_PATH_UNKNOWN; }

  // Moving a contact between nodes as its stored advert.
  /// `dest_buf` must hold 255 bytes; returns the stored advert's length, 0 if none.
  uint8_t exportContact(const ContactInfo& contact, uint8_t* dest_buf);
  bool importContact(const uint8_t* src_buf, uint8_t len);
  bool shareContactZeroHop(const ContactInfo& contact);

  /// Moves the wall clock forward to just after the newest recorded contact activity.
  void bootstrapRTCfromContacts();

  mesh::Packet* createSelfAdvert(const char* name);
  mesh::Packet* createSelfAdvert(const char* name, double lat, double lon);

  // Direct messages. Senders return 0 (not sent), 1 (flooded) or 2 (sent direct).
  int sendMessage(const ContactInfo& recipient, uint32_t timestamp, uint8_t attempt, const char* text,
                  uint32_t& expected_ack, uint32_t& est_timeout);
  int sendCommandData(const ContactInfo& recipient, uint32_t timestamp, uint8_t attempt, const char* text,
                      uint32_t& est_timeout);
  mesh::Packet* composeMsgPacket(const ContactInfo& recipient, uint32_t timestamp, uint8_t attempt,
                                 const char* text, uint32_t& expected_ack);
  void sendAckTo(const ContactInfo& dest, const uint8_t* ack_hash, uint8_t ack_len);

  // Requests and logins.
  int sendLogin(const ContactInfo& recipient, const char* password, uint32_t& est_timeout);
  int sendAnonReq(const ContactInfo& recipient, const uint8_t* data, uint8_t len, uint32_t& tag,
                  uint32_t& est_timeout);
  int sendRequest(const ContactInfo& recipient, const uint8_t* req_data, uint8_t data_len, uint32_t& tag,
                  uint32_t& est_timeout);
  int sendRequest(const ContactInfo& recipient, uint8_t req_type, uint32_t& tag, uint32_t& est_timeout);

  // Keep-alive connections.
  bool startConnection(const ContactInfo& contact, uint16_t keep_alive_secs);
  void stopConnection(const uint8_t* pub_key);
  bool hasConnectionTo(const uint8_t* pub_key) const;
  void markConnectionActive(const ContactInfo& contact);
  ContactInfo* checkConnectionsAck(const uint8_t* data);

  // Channels.
  ChannelDetails* addChannel(const char* name, const char* psk_base64);
  bool getChannel(int idx, ChannelDetails& dest) const;
  bool setChannel(int idx, const ChannelDetails& src);
  int findChannelIdx(const mesh::GroupChannel& ch) const;
  bool sendGroupMessage(uint32_t timestamp, mesh::GroupChannel& channel, const char* sender_name,
                        const char* text, int text_len);
  bool sendGroupData(mesh::GroupChannel& channel, uint8_t* path, uint8_t path_len, uint16_t data_type,
                     const uint8_t* data, int data_len);

  /// The routing pass, then the send time-out, then a pending imported advert.
  void loop();

 protected:
  BaseChatMesh(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng, mesh::RTCClock& rtc,
               mesh::PacketManager& mgr, mesh::MeshTables& tables);

  // Routing-layer hooks answered here.
  int searchPeersByHash(const uint8_t* hash) override;
  void getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) override;
  void onPeerDataRecv(mesh::Packet* packet, uint8_t type, int sender_idx, const uint8_t* secret,
                      uint8_t* data, size_t len) override;
  bool onPeerPathRecv(mesh::Packet* packet, int sender_idx, const uint8_t* secret, uint8_t* path,
                      uint8_t path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) override;
  void onAdvertRecv(mesh::Packet* packet, const mesh::Identity& id, uint32_t timestamp,
                    const uint8_t* app_data, size_t app_data_len) override;
  int searchChannelsByHash(const uint8_t* hash, mesh::GroupChannel* dest, int max_matches) override;
  void onGroupDataRecv(mesh::Packet* packet, uint8_t type, const mesh::GroupChannel& channel, uint8_t* data,
                       size_t len) override;
  void onAckRecv(mesh::Packet* packet, uint32_t ack_crc) override;

  // Auto-add policy.
  virtual bool isAutoAddEnabled() const { return true; }
  virtual bool shouldAutoAddContactType(uint8_t type) const {
    (void)type;
    return true;
  }
  virtual void onContactsFull() {}
  virtual bool shouldOverwriteWhenFull() const { return false; }
  /// 0 for no limit; otherwise adverts are auto-added only below this many hops.
  virtual uint8_t getAutoAddMaxHops() const { return 0; }
  virtual void onContactOverwrite(const uint8_t* pub_key) { (void)pub_key; }
  /// `is_new` true: not put in the table; `contact` is then valid only during the call.
  virtual void onDiscoveredContact(ContactInfo& contact, bool is_new, uint8_t path_len,
                                   const uint8_t* path) = 0;

  /// The contact whose message the 4-byte code acknowledges, or null when it is not expected.
  virtual ContactInfo* processAck(const uint8_t* data) = 0;
  virtual void onContactPathUpdated(const ContactInfo& contact) = 0;
  /// Learns a returned path and handles its piggy-backed acknowledgement or response.
  virtual bool onContactPathRecv(ContactInfo& from, uint8_t* in_path, uint8_t in_path_len, uint8_t* out_path,
                                 uint8_t out_path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len);
  virtual void onMessageRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                             const char* text) = 0;
  virtual void onCommandDataRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                                 const char* text) = 0;
  virtual void onSignedMessageRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                                   const uint8_t* sender_prefix, const char* text) = 0;
  virtual uint32_t calcFloodTimeoutMillisFor(uint32_t pkt_airtime_millis) const = 0;
  virtual uint32_t calcDirectTimeoutMillisFor(uint32_t pkt_airtime_millis, uint8_t path_len) const = 0;
  virtual void onSendTimeout() = 0;
  virtual void onChannelMessageRecv(const mesh::GroupChannel& channel, mesh::Packet* packet,
                                    uint32_t timestamp, const char* text) = 0;
  virtual void onChannelDataRecv(const mesh::GroupChannel& channel, mesh::Packet* packet, uint16_t data_type,
                                 const uint8_t* data, size_t data_len) {
    (void)channel, (void)packet, (void)data_type, (void)data, (void)data_len;
  }
  /// Writes a reply into `reply` (255 bytes) and returns its length; 0 for no reply.
  virtual uint8_t onContactRequest(const ContactInfo& from, uint32_t sender_timestamp, const uint8_t* data,
                                   uint8_t len, uint8_t* reply) = 0;
  virtual void onContactResponse(const ContactInfo& from, const uint8_t* data, uint8_t len) = 0;
  /// Tells a contact the path its flooded reply took to reach this node.
  virtual void handleReturnPathRetry(const ContactInfo& contact, const uint8_t* path, uint8_t path_len);
  virtual void sendFloodScoped(const ContactInfo& recipient, mesh::Packet* pkt, uint32_t delay_millis);
  virtual void sendFloodScoped(const mesh::GroupChannel& channel, mesh::Packet* pkt, uint32_t delay_millis);
  /// A contact's stored advert, at most 255 bytes; returns its length, 0 when nothing is stored.
  virtual int getBlobByKey(const uint8_t* key, int key_len, uint8_t* dest_buf) {
    (void)key, (void)key_len, (void)dest_buf;
    return 0;
  }
  virtual bool putBlobByKey(const uint8_t* key, int key_len, const uint8_t* src_buf, int len) {
    (void)key, (void)key_len, (void)src_buf, (void)len;
    return false;
  }

  /// A slot for a new record (the caller overwrites it entirely), or null.
  ContactInfo* allocateContactSlot(bool transient_only);
  void populateContactFromAdvert(ContactInfo& ci, const mesh::Identity& id, const AdvertDataParser& parser,
                                 uint32_t timestamp);

  ContactInfo contacts[CONTACT_TABLE_SLOTS];
  int num_contacts;
  int matching_peer_indexes[MAX_PEER_MATCHES];
  unsigned long txt_send_timeout;
  ChannelDetails channels[MAX_GROUP_CHANNELS];
  int num_channels;
  mesh::Packet* _pendingLoopback;
  uint8_t temp_buf[255];
  ConnectionInfo connections[MAX_CONNECTIONS];

 private:
  friend struct ContactsIterator;

  /// Whether datagrams from this contact can be told apart from forgeries.
  bool hasUsableSecret(const ContactInfo& c) const;
  /// The contact named by entry `sender_idx` of the last peer search, or null.
  ContactInfo* matchedContact(int sender_idx);
  /// Floods or sends direct by the contact's path; sets `est_timeout`; returns 1 or 2.
  int sendToContact(const ContactInfo& recipient, mesh::Packet* pkt, uint32_t& est_timeout);
  void onTextRecv(ContactInfo& from, mesh::Packet* packet, const uint8_t* secret, uint8_t* data, size_t len);
  void onRequestRecv(ContactInfo& from, mesh::Packet* packet, const uint8_t* secret, uint8_t* data,
                     size_t len);
  /// Acknowledges a text: folded into a returned path when it came by flood, otherwise on its own.
  void replyWithAck(ContactInfo& from, mesh::Packet* packet, const uint8_t* secret, const uint8_t* ack,
                    uint8_t ack_len);
  /// The entry in use for this server, or null.
  ConnectionInfo* findConnection(const uint8_t* pub_key);
  void recomputeChannelHash(mesh::GroupChannel& ch);
};
