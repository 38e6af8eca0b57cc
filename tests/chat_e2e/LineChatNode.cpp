/*
 * Turns one text line at a time into a call on the mesh layer, and the mesh layer's callbacks into
 * output lines, so that a run can be steered and checked as plain text. start reads the
 * environment once and has to come before any command, because later steps use the name, password
 * and forwarding choice it stores. handleLine splits a line and, for sends to a contact, calls a
 * helper that finds the contact by name and prints the result. Outcomes arrive later through the
 * overrides; sendText and processAck share one pending acknowledgement code.
 */
#include "LineChatNode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Utils.h"
#include "helpers/LittleEndian.h"
#include "support/LineNodeIO.h"

using testsupport::emitLine;
using testsupport::hexOf;

namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers need only
// empty(), and getenv's null never reaches std::string.
std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

}  // namespace

LineChatNode::LineChatNode(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng,
                           mesh::RTCClock& rtc, mesh::PacketManager& mgr, mesh::MeshTables& tables)
    : BaseChatMesh(radio, ms, rng, rtc, mgr, tables) {}

void LineChatNode::start(const mesh::LocalIdentity& id) {
  begin();
  self_id = id;
  _name = env("CHAT_NODE_NAME");
  if (_name.empty()) _name = "node";
  _password = env("CHAT_PASSWORD");
  _repeat = env("CHAT_NODE_REPEAT") == "1";
  std::string key = env("CHAT_CHANNEL_KEY");
  // A refused key is reported but does not stop the start: "ready" still follows, and the node
  // runs without that channel.
  if (!key.empty() && addChannel("test", key.c_str()) == nullptr) emitLine("error channel key");
  emitLine("ready " + hexOf(self_id.pub_key, PUBLIC_KEY_BYTES));
}

// The iterator fills a local copy, so the key is looked up again to give callers a pointer to the
// stored contact. When two contacts share a name, the first match wins.
ContactInfo* LineChatNode::contactNamed(const std::string& name) {
  ContactInfo c;
  for (auto it = startContactsIterator(); it.hasNext(this, c);) {
    if (name == c.name) return lookupContactByPubKey(c.id.pub_key, PUBLIC_KEY_BYTES);
  }
  return nullptr;
}

void LineChatNode::handleLine(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, arg;
  in >> cmd >> arg;
  std::string rest;
  // "msg bob hi there" gives cmd "msg", arg "bob" and rest "hi there"; rest stays empty when
  // nothing follows the second word.
  std::getline(in >> std::ws, rest);

  if (cmd == "advert") {
    mesh::Packet* adv = createSelfAdvert(_name.c_str());
    if (adv != nullptr) sendFlood(adv);
    emitLine(std::string("sent advert ") + (adv ? "1" : "0"));
  } else if (cmd == "msg") {
    sendText(arg, rest);
  } else if (cmd == "chan") {
    ChannelDetails ch;
    // Channel text names no recipient, so its first word landed in arg and is joined on again. The
    // gap after that word becomes one space: "chan a   b c" sends "a b c".
    std::string text = arg + (rest.empty() ? "" : " " + rest);
    bool ok = getChannel(0, ch) && sendGroupMessage(getRTCClock()->getCurrentTime(), ch.channel,
                                                    _name.c_str(), text.c_str(), int(text.size()));
    emitLine(std::string("sent chan ") + (ok ? "1" : "0"));
  } else if (cmd == "login") {
    sendLoginTo(arg, rest);
  } else if (cmd == "req") {
    sendRequestTo(arg, rest);
  } else if (cmd == "path") {
    ContactInfo* c = contactNamed(arg);
    // The length byte is printed raw, so one hop of 2-byte hashes (0x41) shows as 65. "none" means
    // there is no such contact, not a contact without a path.
    emitLine("path " + arg + " " + (c ? std::to_string(int(c->out_path_len)) : "none"));
  } else if (!cmd.empty()) {
    emitLine("error unknown command " + cmd);
  }
}

void LineChatNode::sendText(const std::string& to, const std::string& text) {
  ContactInfo* c = contactNamed(to);
  if (c == nullptr) return emitLine("error no contact " + to);
  uint32_t ack = 0, timeout = 0;
  int result = sendMessage(*c, getRTCClock()->getCurrentTimeUnique(), 0, text.c_str(), ack, timeout);
  // A result of 0 leaves an earlier expectation in place. Any other result replaces it, and an
  // acknowledgement of the previous text is then no longer reported as delivered.
  if (result != 0) {
    _expected_ack = ack;
    _expected_from = c->id;
  }
  emitLine("sent msg " + std::to_string(result));
}

void LineChatNode::sendLoginTo(const std::string& to, const std::string& password) {
  ContactInfo* c = contactNamed(to);
  if (c == nullptr) return emitLine("error no contact " + to);
  uint32_t timeout = 0;
  emitLine("sent login " + std::to_string(sendLogin(*c, password.c_str(), timeout)));
}

void LineChatNode::sendRequestTo(const std::string& to, const std::string& hex) {
  ContactInfo* c = contactNamed(to);
  if (c == nullptr) return emitLine("error no contact " + to);
  uint8_t data[MAX_REQUEST_DATA_BYTES];
  size_t len = hex.size() / 2;
  // The size is checked before fromHex writes, so overlong input cannot run past the end of data.
  if (len > sizeof(data) || !mesh::Utils::fromHex(data, int(len), hex.c_str()))
    return emitLine("error bad hex");
  uint32_t tag = 0, timeout = 0;
  int result = sendRequest(*c, data, uint8_t(len), tag, timeout);
  uint8_t tag_bytes[4];
  // The same byte order as the tag in onContactRequest's reply, so the printed digits can be
  // matched with the start of the answer.
  putLE32(tag_bytes, tag);
  emitLine("sent req " + std::to_string(result) + " " + hexOf(tag_bytes, 4));
}

bool LineChatNode::allowPacketForward(const mesh::Packet* packet) const {
  (void)packet;
  return _repeat;
}

void LineChatNode::onDiscoveredContact(ContactInfo& contact, bool is_new, uint8_t path_len,
                                       const uint8_t* path) {
  (void)path, (void)path_len;
  if (!is_new) emitLine(std::string("contact ") + contact.name);
}

ContactInfo* LineChatNode::processAck(const uint8_t* data) {
  uint32_t code =
      uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
  // Zero stands for "nothing pending". Codes that are not the expected one go to the base class,
  // which may be waiting for them itself.
  if (_expected_ack == 0 || code != _expected_ack) return checkConnectionsAck(data);
  // Cleared first, so a repeat of the same acknowledgement takes the branch above and prints no
  // second "delivered".
  _expected_ack = 0;
  ContactInfo* c = lookupContactByPubKey(_expected_from.pub_key, PUBLIC_KEY_BYTES);
  if (c != nullptr) emitLine(std::string("delivered ") + c->name);
  return c;
}

void LineChatNode::onContactPathUpdated(const ContactInfo& contact) {
  emitLine(std::string("path ") + contact.name + " " + std::to_string(int(contact.out_path_len)));
}

void LineChatNode::onMessageRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                                 const char* text) {
  (void)packet, (void)sender_timestamp;
  emitLine(std::string("msg ") + from.name + " " + text);
}

void LineChatNode::onCommandDataRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                                     const char* text) {
  (void)packet, (void)sender_timestamp;
  emitLine(std::string("cmd ") + from.name + " " + text);
}

void LineChatNode::onSignedMessageRecv(const ContactInfo& from, mesh::Packet* packet,
                                       uint32_t sender_timestamp, const uint8_t* sender_prefix,
                                       const char* text) {
  (void)packet, (void)sender_timestamp, (void)sender_prefix;
  emitLine(std::string("signed ") + from.name + " " + text);
}

// The companion node's formulas.
uint32_t LineChatNode::calcFloodTimeoutMillisFor(uint32_t pkt_airtime_millis) const {
  // For 100 ms of airtime this gives 500 + 1600 = 2100 ms.
  return 500 + 16 * pkt_airtime_millis;
}

uint32_t LineChatNode::calcDirectTimeoutMillisFor(uint32_t pkt_airtime_millis, uint8_t path_len) const {
  // For 100 ms of airtime and a path of two hashes this gives 500 + 850 * 3 = 3050 ms. The added
  // one keeps a share for an empty path: 1350 ms.
  return 500 + (6 * pkt_airtime_millis + 250) * (mesh::Packet::pathHashCount(path_len) + 1);
}

// Leaves _expected_ack set, so a late acknowledgement still prints "delivered" after the timeout.
void LineChatNode::onSendTimeout() { emitLine("timeout"); }

void LineChatNode::onChannelMessageRecv(const mesh::GroupChannel& channel, mesh::Packet* packet,
                                        uint32_t timestamp, const char* text) {
  (void)channel, (void)packet, (void)timestamp;
  emitLine(std::string("chan ") + text);
}

uint8_t LineChatNode::onContactRequest(const ContactInfo& from, uint32_t sender_timestamp,
                                       const uint8_t* data, uint8_t len, uint8_t* reply) {
  emitLine(std::string("req ") + from.name + " " + hexOf(data, len));
  // The response starts with the request's tag, then echoes the first bytes of the request.
  putLE32(reply, sender_timestamp);
  // Caps the echo: a 3-byte request returns 7 bytes and a 20-byte one returns 20, the most that
  // reply must hold.
  uint8_t n = len < 16 ? len : 16;
  memcpy(&reply[4], data, n);
  return uint8_t(4 + n);
}

void LineChatNode::onContactResponse(const ContactInfo& from, const uint8_t* data, uint8_t len) {
  emitLine(std::string("resp ") + from.name + " " + hexOf(data, len));
}

void LineChatNode::onAnonDataRecv(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender,
                                  uint8_t* data, size_t len) {
  if (_password.empty() || len < 4) return;
  // Ends the password as a C string, which needs one writable byte behind the payload. The
  // comparison stops at the first zero, so zero padding does not matter.
  data[len] = 0;
  const char* password = reinterpret_cast<const char*>(&data[4]);
  if (_password != password) return emitLine("login refused");
  answerLogin(packet, secret, sender);
}

void LineChatNode::answerLogin(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender) {
  ContactInfo* guest = lookupContactByPubKey(sender.pub_key, PUBLIC_KEY_BYTES);
  if (guest == nullptr) {
    ContactInfo c;
    c.id = sender;
    snprintf(c.name, sizeof(c.name), "guest-%02X%02X", sender.pub_key[0], sender.pub_key[1]);
    c.type = ADV_TYPE_CHAT;
    c.out_path_len = OUT_PATH_UNKNOWN;
    if (!addContact(c)) return;
    // addContact was given a local, so the stored entry is fetched for the name and path used
    // below.
    guest = lookupContactByPubKey(sender.pub_key, PUBLIC_KEY_BYTES);
  }
  emitLine(std::string("login ") + guest->name);
  uint8_t reply[6];
  putLE32(reply, getRTCClock()->getCurrentTime());
  reply[4] = 'O', reply[5] = 'K';
  // A login that came by flood is answered with a path return carrying the path it took; one that
  // came direct gets a plain datagram.
  mesh::Packet* answer = packet->isRouteFlood()
                             ? createPathReturn(sender, secret, packet->path, uint8_t(packet->path_len),
                                                PAYLOAD_RESPONSE, reply, 6)
                             : createDatagram(PAYLOAD_RESPONSE, sender, secret, reply, 6);
  if (answer == nullptr) return;
  // A guest added just now has no path yet, so its answer floods even if the login came direct.
  if (packet->isRouteFlood() || guest->out_path_len == OUT_PATH_UNKNOWN) {
    sendFlood(answer, 300);
  } else {
    sendDirect(answer, guest->out_path, guest->out_path_len, 300);
  }
}
