#pragma once
// A small chat node for end-to-end runs: BaseChatMesh driven by text commands on standard input,
// reporting what the chat layer tells it as lines on standard output.
//
// Commands (one a line):  advert | msg NAME TEXT | chan TEXT | login NAME PASSWORD | req NAME HEX
//                         | path NAME
// Events printed:         ready HEX | contact NAME | msg FROM TEXT | sent KIND RESULT | delivered FROM
//                         | path NAME LEN | chan TEXT | login FROM | resp FROM HEX | req FROM HEX
//
// Settings from the environment: CHAT_NODE_NAME, CHAT_NODE_REPEAT=1 (forward others' packets),
// CHAT_CHANNEL_KEY (base64 key of channel 0), CHAT_PASSWORD (answer logins with this password).
#include <string>

#include "helpers/BaseChatMesh.h"

class LineChatNode : public BaseChatMesh {
 public:
  LineChatNode(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng, mesh::RTCClock& rtc,
               mesh::PacketManager& mgr, mesh::MeshTables& tables);

  /// Takes the identity and settings and announces itself with "ready".
  void start(mesh::RNG& key_source);
  /// Runs one command line.
  void handleLine(const std::string& line);

 protected:
  bool allowPacketForward(const mesh::Packet* packet) const override;
  void onDiscoveredContact(ContactInfo& contact, bool is_new, uint8_t path_len, const uint8_t* path) override;
  ContactInfo* processAck(const uint8_t* data) override;
  void onContactPathUpdated(const ContactInfo& contact) override;
  void onMessageRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                     const char* text) override;
  void onCommandDataRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                         const char* text) override;
  void onSignedMessageRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                           const uint8_t* sender_prefix, const char* text) override;
  uint32_t calcFloodTimeoutMillisFor(uint32_t pkt_airtime_millis) const override;
  uint32_t calcDirectTimeoutMillisFor(uint32_t pkt_airtime_millis, uint8_t path_len) const override;
  void onSendTimeout() override;
  void onChannelMessageRecv(const mesh::GroupChannel& channel, mesh::Packet* packet, uint32_t timestamp,
                            const char* text) override;
  uint8_t onContactRequest(const ContactInfo& from, uint32_t sender_timestamp, const uint8_t* data,
                           uint8_t len, uint8_t* reply) override;
  void onContactResponse(const ContactInfo& from, const uint8_t* data, uint8_t len) override;
  void onAnonDataRecv(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender,
                      uint8_t* data, size_t len) override;

 private:
  ContactInfo* contactNamed(const std::string& name);
  void sendText(const std::string& to, const std::string& text);
  void sendLoginTo(const std::string& to, const std::string& password);
  void sendRequestTo(const std::string& to, const std::string& hex);
  void answerLogin(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender);

  std::string _name;
  std::string _password;
  bool _repeat = false;
  /// The one outstanding text: its code and its recipient.
  uint32_t _expected_ack = 0;
  mesh::Identity _expected_from;
};
