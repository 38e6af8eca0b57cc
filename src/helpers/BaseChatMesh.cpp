/*
 * Runs the chat layer on top of the mesh core: contact and channel tables, encrypted direct and
 * group messages, acknowledgements, learned routes and keep-alive records. For incoming traffic,
 * searchPeersByHash notes candidate contacts in matching_peer_indexes, and later callbacks name
 * one by its position there, so that array must survive between the two steps. Outgoing calls
 * build a plaintext, encrypt it, then send it direct when the contact's out_path is known and by
 * flood otherwise. loop must run regularly, because it fires the send timeout and feeds imported
 * adverts into the receive path. temp_buf is scratch space shared by adverts and request replies.
 */
#include "BaseChatMesh.h"

#include <cstdio>
#include <cstring>

#include "Utils.h"
#include "helpers/LittleEndian.h"
#include "helpers/TxtDataHelpers.h"

using mesh::GroupChannel;
using mesh::Identity;
using mesh::Packet;
using mesh::Utils;

namespace {

// The code travels as raw bytes but is held as a little-endian 32-bit value, so this width is tied
// to getLE32 and putLE32.
constexpr int ACK_CODE_BYTES = 4;
/// A plain text's acknowledgement: code, attempt byte, random byte.
constexpr uint8_t PLAIN_ACK_BYTES = 6;
constexpr uint32_t ACK_DELAY_MILLIS = 200;
// Delay of the plain acknowledgement when an extra copy already went out at 200 ms, which leaves
// 300 ms between the two.
constexpr uint32_t MULTI_ACK_DELAY_MILLIS = 500;
constexpr uint32_t RESPONSE_DELAY_MILLIS = 300;
// Much longer than the other delays, so a route sent again by handleReturnPathRetry stays clear of
// the acknowledgements and replies of the same exchange.
constexpr uint32_t PATH_RETRY_DELAY_MILLIS = 3000;
/// The anonymous datagram builder's plaintext limit.
constexpr size_t MAX_ANON_PLAINTEXT = 136;
// Has to stay at or below 255, since sendGroupData stores the length in a single byte.
constexpr int MAX_GROUP_DATA_BYTES = 165;
/// The sender name in a channel line is cut to a contact name's length.
constexpr int MAX_SENDER_NAME_BYTES = 31;

// Tells empty slots, unusable secrets and 16-byte channel keys apart from real values. A length of
// zero counts as all zero.
bool isAllZero(const uint8_t* bytes, size_t len) {
  for (size_t i = 0; i < len; i++) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

/// Ack code: first 4 bytes of SHA-256 over the message bytes and a 32-byte public key.
void calcAckCode(uint8_t* code, const uint8_t* msg, size_t msg_len, const uint8_t* pub_key) {
  Utils::sha256(code, ACK_CODE_BYTES, msg, int(msg_len), pub_key, PUBLIC_KEY_BYTES);
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Expects a character that isBase64Char accepts; whatever matches no earlier case falls through to
// 63, the value of '/'.
uint8_t base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return uint8_t(c - 'A');
  if (c >= 'a' && c <= 'z') return uint8_t(c - 'a' + 26);
  if (c >= '0' && c <= '9') return uint8_t(c - '0' + 52);
  return c == '+' ? 62 : 63;
}

/// Number of leading base64 alphabet characters; the first other character ends the key.
size_t base64KeyChars(const char* input, size_t input_length) {
  size_t n = 0;
  while (n < input_length && isBase64Char(input[n])) n++;
  return n;
}

// Each full group of 4 characters gives 3 bytes, and a rest of 2 or 3 characters gives 1 or 2
// more. So 22 characters give 3 * 5 + 1 = 16 bytes and 43 give 3 * 10 + 2 = 32. A single leftover
// character carries only 6 bits and adds nothing.
size_t base64DecodedLength(size_t n) { return 3 * (n / 4) + (n % 4 ? n % 4 - 1 : 0); }

/// Decodes the leading `n` base64 characters; returns the number of bytes written.
size_t decodeBase64(const char* input, size_t n, uint8_t* output) {
  // The output has no bound of its own, so the caller must first check base64DecodedLength against
  // its buffer, as addChannel does.
  size_t out = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    acc = (acc << 6) | base64Value(input[i]);
    bits += 6;
    // At most one byte is ready per character, because no more than 6 bits wait from before. For
    // "TW" the values 19 and 22 make 12 bits, 1238; shifting right by 4 gives 77, 'M', and 4 bits
    // stay for the next byte. Older bits left in acc are cut off by the uint8_t cast, and bits
    // that never fill a byte are dropped at the end.
    if (bits >= 8) {
      bits -= 8;
      output[out++] = uint8_t(acc >> bits);
    }
  }
  return out;
}

}  // namespace

// Both tests and advances: each true result copies one contact and moves on, so a second call
// without using dest skips an entry. Removing a regular contact during the walk shifts later ones
// down, and the one that moves into a visited slot is then missed.
bool ContactsIterator::hasNext(const BaseChatMesh* mesh, ContactInfo& dest) {
  if (next_idx >= mesh->getTotalContactSlots()) return false;
  dest = mesh->contacts[next_idx++];
  return true;
}

BaseChatMesh::BaseChatMesh(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng,
                           mesh::RTCClock& rtc, mesh::PacketManager& mgr, mesh::MeshTables& tables)
    : mesh::Mesh(radio, ms, rng, rtc, mgr, tables),
      num_contacts(TRANSIENT_CONTACT_SLOTS),
      txt_send_timeout(0),
      num_channels(0),
      _pendingLoopback(nullptr),
      temp_buf{} {
  // -1 marks a position with no match, so matchedContact returns null until a search has run.
  for (int& idx : matching_peer_indexes) idx = -1;
  resetContacts();
}

// ---------------------------------------------------------------------------------------------
// Contact table

void BaseChatMesh::resetContacts() {
  // Only the transient slots need emptying. Lookups stop at num_contacts, and a regular slot is
  // overwritten in full when it is handed out again.
  for (int i = 0; i < TRANSIENT_CONTACT_SLOTS; i++) contacts[i] = ContactInfo();
  num_contacts = TRANSIENT_CONTACT_SLOTS;
}

// Slots below TRANSIENT_CONTACT_SLOTS are a fixed pool for contacts of type ADV_TYPE_NONE; regular
// contacts follow without gaps up to num_contacts. The transient pool reuses its entry with the
// smallest lastmod, without calling onContactOverwrite. The regular part grows first and evicts
// only when full and shouldOverwriteWhenFull agrees. The returned slot may still hold the old
// contact, so the caller must fill it completely.
ContactInfo* BaseChatMesh::allocateContactSlot(bool transient_only) {
  if (transient_only) {
    ContactInfo* oldest = nullptr;
    for (int i = 0; i < TRANSIENT_CONTACT_SLOTS; i++) {
      ContactInfo& c = contacts[i];
      if (c.type == ADV_TYPE_NONE && (oldest == nullptr || c.lastmod < oldest->lastmod)) oldest = &c;
    }
    return oldest;
  }
  if (num_contacts < CONTACT_TABLE_SLOTS) return &contacts[num_contacts++];
  if (!shouldOverwriteWhenFull()) return nullptr;

  ContactInfo* oldest = nullptr;
  for (int i = TRANSIENT_CONTACT_SLOTS; i < num_contacts; i++) {
    ContactInfo& c = contacts[i];
    if (c.flags & CONTACT_FLAG_FAVOURITE) continue;
    if (oldest == nullptr || c.lastmod < oldest->lastmod) oldest = &c;
  }
  // Runs while the slot still holds the old contact, so the handler receives the key that is about
  // to go. If every regular contact is a favourite, oldest stays null and nothing is evicted.
  if (oldest != nullptr) onContactOverwrite(oldest->id.pub_key);
  return oldest;
}

bool BaseChatMesh::addContact(const ContactInfo& contact) {
  // The contact's type decides which part of the table it lands in. No search for an entry with
  // the same key happens here.
  ContactInfo* slot = allocateContactSlot(contact.type == ADV_TYPE_NONE);
  if (slot == nullptr) return false;
  *slot = contact;
  // The copy brings the source's cached secret along; clearing the flag keeps that cache from
  // being taken as valid in the new slot.
  slot->shared_secret_valid = false;
  return true;
}

bool BaseChatMesh::removeContact(ContactInfo& contact) {
  // Copy the key first: `contact` may be the very slot that is about to change.
  Identity key = contact.id;
  // Needs an exact match on the whole identity, and the scan covers transient and regular slots
  // alike.
  int idx = 0;
  while (idx < num_contacts && !contacts[idx].id.matches(key)) idx++;
  if (idx == num_contacts) return false;

  if (idx < TRANSIENT_CONTACT_SLOTS) {
    // Emptied in place, so that regular contacts keep starting at slot 8.
    contacts[idx] = ContactInfo();
    return true;
  }
  num_contacts--;
  // Closing the gap keeps regular contacts contiguous, which allocateContactSlot relies on when it
  // appends at num_contacts. Every later contact moves down one slot, so pointers and indexes
  // taken earlier may now name a different contact.
  for (int i = idx; i < num_contacts; i++) contacts[i] = contacts[i + 1];
  return true;
}

// Returns the lowest slot whose key starts with the prefix, so a short prefix shared by several
// contacts gives only the first, and transient slots are tried before regular ones. The result
// points into the table and goes stale once contacts are removed or overwritten.
ContactInfo* BaseChatMesh::lookupContactByPubKey(const uint8_t* pub_key, int prefix_len) {
  if (prefix_len < 1 || prefix_len > PUBLIC_KEY_BYTES) return nullptr;
  for (int i = 0; i < num_contacts; i++) {
    ContactInfo& c = contacts[i];
    if (isAllZero(c.id.pub_key, PUBLIC_KEY_BYTES)) continue;  // an empty slot is nobody
    if (memcmp(c.id.pub_key, pub_key, prefix_len) == 0) return &c;
  }
  return nullptr;
}

// Hands out a copy, so changes to it do not reach the table. Indexes start with the transient
// slots, and removing a regular contact renumbers those after it.
bool BaseChatMesh::getContactByIdx(uint32_t idx, ContactInfo& contact) const {
  if (idx >= uint32_t(num_contacts)) return false;
  contact = contacts[idx];
  return true;
}

void BaseChatMesh::populateContactFromAdvert(ContactInfo& ci, const Identity& id,
                                             const AdvertDataParser& parser, uint32_t timestamp) {
  // Starting from a blank contact drops what an evicted entry left behind, such as its route,
  // flags and position.
  ci = ContactInfo();
  ci.id = id;
  ci.out_path_len = OUT_PATH_UNKNOWN;
  StrHelper::strncpy(ci.name, parser.getName(), sizeof(ci.name));
  ci.type = parser.getType();
  if (parser.hasLatLon()) {
    ci.gps_lat = parser.getIntLat();
    ci.gps_lon = parser.getIntLon();
  }
  // The two times serve different ends: last_advert_timestamp is the peer's clock and is compared
  // with its later adverts, while lastmod is our clock and decides which contact is evicted.
  ci.last_advert_timestamp = timestamp;
  ci.lastmod = getRTCClock()->getCurrentTime();
}

void BaseChatMesh::onAdvertRecv(Packet* packet, const Identity& id, uint32_t timestamp,
                                const uint8_t* app_data, size_t app_data_len) {
  AdvertDataParser parser(
      app_data, uint8_t(app_data_len < MAX_ADVERT_DATA_BYTES ? app_data_len : MAX_ADVERT_DATA_BYTES));
  // An advert without a name is dropped before any state changes.
  if (!parser.isValid() || !parser.hasName()) return;

  // The transient slots are searched too, so a peer known only as a transient contact is found
  // here and can be turned into a regular one below.
  int found = 0;
  while (found < num_contacts && !contacts[found].id.matches(id)) found++;
  ContactInfo* from = found < num_contacts ? &contacts[found] : nullptr;
  // Only strictly newer adverts of a known contact are taken: the only replay protection they have.
  if (from != nullptr && from->last_advert_timestamp >= timestamp) return;

  // Stored as a plain flood: no transport codes, but the path the advert travelled.
  uint8_t saved_header = packet->header;
  packet->header = uint8_t((packet->header & ~PH_ROUTE_MASK) | ROUTE_FLOOD);
  // temp_buf holds the serialised advert from here until putBlobByKey, so nothing called in
  // between may use that buffer.
  int blob_len = packet->writeTo(temp_buf);
  packet->header = saved_header;

  // A transient contact makes way for a real one. Only the transient slots are emptied: a regular
  // contact whose peer advertises type 0 is updated like any other, never left as a hole.
  if (from != nullptr && found < TRANSIENT_CONTACT_SLOTS && from->type == ADV_TYPE_NONE) {
    *from = ContactInfo();
    from = nullptr;
  }
  uint8_t path_len = uint8_t(packet->path_len);
  if (from == nullptr) {
    // A limit of 0 admits any distance. Otherwise the hop count must be below the limit: with 1
    // only adverts heard directly pass, with 3 those that took 0, 1 or 2 hops.
    uint8_t max_hops = getAutoAddMaxHops();
    bool admitted = shouldAutoAddContactType(parser.getType()) &&
                    (max_hops == 0 || packet->getPathHashCount() < max_hops);
    ContactInfo* slot = admitted ? allocateContactSlot(false) : nullptr;
    // Reached both when the settings refuse the contact and when the table has no room. The
    // application still hears of the peer through a temporary that dies on return, so its handler
    // must copy what it keeps. onContactsFull follows only when lack of room was the cause.
    if (slot == nullptr) {
      ContactInfo temp;
      populateContactFromAdvert(temp, id, parser, timestamp);
      onDiscoveredContact(temp, true, path_len, packet->path);
      if (admitted) onContactsFull();
      return;
    }
    populateContactFromAdvert(*slot, id, parser, timestamp);
    from = slot;
  }

  // Keyed by the full public key, this is the copy that exportContact and shareContactZeroHop
  // later read back. It is stored only for contacts that hold a slot.
  putBlobByKey(id.pub_key, PUBLIC_KEY_BYTES, temp_buf, blob_len);
  StrHelper::strncpy(from->name, parser.getName(), sizeof(from->name));
  from->type = parser.getType();
  // An advert without a position leaves the last known coordinates in place.
  if (parser.hasLatLon()) {
    from->gps_lat = parser.getIntLat();
    from->gps_lon = parser.getIntLon();
  }
  from->last_advert_timestamp = timestamp;
  from->lastmod = getRTCClock()->getCurrentTime();
  onDiscoveredContact(*from, false, path_len, packet->path);
}

// The hash is short, so several contacts can match and each is a candidate until decryption
// settles it. The return value counts the filled positions, and those positions are the peer index
// used by getPeerSharedSecret and the receive callbacks. Contacts past MAX_PEER_MATCHES are not
// considered.
int BaseChatMesh::searchPeersByHash(const uint8_t* hash) {
  int n = 0;
  for (int i = 0; i < num_contacts && n < MAX_PEER_MATCHES; i++) {
    const ContactInfo& c = contacts[i];
    if (!c.id.isHashMatch(hash) || !hasUsableSecret(c)) continue;
    matching_peer_indexes[n++] = i;
  }
  // Entries beyond this search must not name a slot left over from an earlier one.
  for (int j = n; j < MAX_PEER_MATCHES; j++) matching_peer_indexes[j] = -1;
  return n;
}

bool BaseChatMesh::hasUsableSecret(const ContactInfo& c) const {
  // An empty slot's all-zero key, or any small-order key, gives an all-zero secret that anyone
  // could encrypt with.
  if (isAllZero(c.id.pub_key, PUBLIC_KEY_BYTES)) return false;
  return !isAllZero(c.getSharedSecret(self_id), SHARED_SECRET_BYTES);
}

// Turns a position from the latest search into a contact, rejecting positions and slots out of
// range. The slot number is looked up again on each call, so it fits only while the table keeps
// its order since that search.
ContactInfo* BaseChatMesh::matchedContact(int sender_idx) {
  if (sender_idx < 0 || sender_idx >= MAX_PEER_MATCHES) return nullptr;
  int slot = matching_peer_indexes[sender_idx];
  if (slot < 0 || slot >= num_contacts) return nullptr;
  return &contacts[slot];
}

void BaseChatMesh::getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) {
  ContactInfo* c = matchedContact(peer_idx);
  if (c != nullptr) memcpy(dest_secret, c->getSharedSecret(self_id), SHARED_SECRET_BYTES);
}

// Copies the advert stored by onAdvertRecv, which importContact on another node can read. Returns
// 0 when none is stored; dest_buf must have room for a whole serialised packet.
uint8_t BaseChatMesh::exportContact(const ContactInfo& contact, uint8_t* dest_buf) {
  int len = getBlobByKey(contact.id.pub_key, PUBLIC_KEY_BYTES, dest_buf);
  return len > 0 ? uint8_t(len) : 0;
}

// Only parses and parks the packet: the contact appears in the table after the next loop, so true
// does not mean it was added. onAdvertRecv can still refuse it, for instance when its timestamp is
// not newer.
bool BaseChatMesh::importContact(const uint8_t* src_buf, uint8_t len) {
  // One import per loop pass; a second one would lose the first packet.
  if (_pendingLoopback != nullptr) return false;
  Packet* pkt = obtainNewPacket();
  if (pkt == nullptr) return false;
  if (!pkt->readFrom(src_buf, len) || pkt->getPayloadType() != PAYLOAD_ADVERT) {
    // A packet from obtainNewPacket has to go back on every path that does not pass it on, or the
    // pool would run dry.
    releasePacket(pkt);
    return false;
  }
  pkt->header |= ROUTE_FLOOD;  // ROUTE_FLOOD_WITH_CODES becomes ROUTE_FLOOD
  getTables()->clear(pkt);     // so that it is not taken for a duplicate
  _pendingLoopback = pkt;
  return true;
}

// Sends the peer's own stored advert instead of building a new one, and to direct neighbours only.
// Fails when no advert is stored for the contact or no packet is free.
bool BaseChatMesh::shareContactZeroHop(const ContactInfo& contact) {
  int len = getBlobByKey(contact.id.pub_key, PUBLIC_KEY_BYTES, temp_buf);
  if (len <= 0) return false;
  Packet* pkt = obtainNewPacket();
  if (pkt == nullptr) return false;
  if (!pkt->readFrom(temp_buf, uint8_t(len))) {
    releasePacket(pkt);
    return false;
  }
  uint16_t codes[2] = {0, 0};
  sendZeroHop(pkt, codes, 0);
  return true;
}

void BaseChatMesh::bootstrapRTCfromContacts() {
  // Zero stands for no usable time, and the clock is then left alone. With a newest lastmod of
  // 1000, a clock at 1000 or less is set to 1001, and a clock at 1001 or more is untouched.
  uint32_t latest = 0;
  for (int i = 0; i < num_contacts; i++) {
    if (contacts[i].lastmod > latest) latest = contacts[i].lastmod;
  }
  // Only ever forward: a clock moved back would make our adverts look like replays to peers.
  if (latest != 0 && getRTCClock()->getCurrentTime() < latest + 1) getRTCClock()->setCurrentTime(latest + 1);
}

Packet* BaseChatMesh::createSelfAdvert(const char* name) {
  uint8_t app_data[MAX_ADVERT_DATA_BYTES];
  uint8_t len = AdvertDataBuilder(ADV_TYPE_CHAT, name).encodeTo(app_data);
  return createAdvert(self_id, app_data, len);
}

Packet* BaseChatMesh::createSelfAdvert(const char* name, double lat, double lon) {
  uint8_t app_data[MAX_ADVERT_DATA_BYTES];
  uint8_t len = AdvertDataBuilder(ADV_TYPE_CHAT, name, lat, lon).encodeTo(app_data);
  return createAdvert(self_id, app_data, len);
}

// ---------------------------------------------------------------------------------------------
// Direct messages, acknowledgements and paths

Packet* BaseChatMesh::composeMsgPacket(const ContactInfo& recipient, uint32_t timestamp, uint8_t attempt,
                                       const char* text, uint32_t& expected_ack) {
  // Builds the packet without sending it and reports the code its acknowledgement will carry.
  // Returns null for an unusable key or a text that is too long; attempts above 3 need 2 bytes
  // more, so their limit is 2 lower.
  if (!hasUsableSecret(recipient)) return nullptr;
  size_t n = strlen(text);
  if (n > size_t(MAX_TEXT_MESSAGE_BYTES) || (attempt > 3 && n > size_t(MAX_TEXT_MESSAGE_BYTES - 2)))
    return nullptr;

  uint8_t plaintext[5 + MAX_TEXT_MESSAGE_BYTES];
  putLE32(plaintext, timestamp);
  // The kind takes the upper six bits and the attempt the lower two, so attempt 5 is stored as 1,
  // and its full value follows after the text.
  plaintext[4] = uint8_t((TXT_TYPE_PLAIN << 2) | (attempt & 3));
  memcpy(&plaintext[5], text, n);
  size_t len = 5 + n;

  uint8_t code[ACK_CODE_BYTES];
  // Hashed with our own key before the attempt tail is added. The receiver measures the text up to
  // its first zero byte and uses the sender's key, so both sides hash the same bytes. For "hi"
  // that is 5 + 2 = 7 bytes, whatever the attempt.
  calcAckCode(code, plaintext, len, self_id.pub_key);
  expected_ack = getLE32(code);

  // The zero ends the text for the receiver, and the byte after it tells apart attempts whose
  // lower two bits, and so whose codes, are equal, such as 1 and 5.
  if (attempt > 3) {
    plaintext[len++] = 0;
    plaintext[len++] = attempt;
  }
  return createDatagram(PAYLOAD_TEXT, recipient.id, recipient.getSharedSecret(self_id), plaintext, len);
}

// Returns 1 for a flood and 2 for a direct send; the callers return 0 when nothing was sent. The
// airtime is read first, because the packet is handed over by the send.
int BaseChatMesh::sendToContact(const ContactInfo& recipient, Packet* pkt, uint32_t& est_timeout) {
  uint32_t t = _radio->getEstAirtimeFor(pkt->getRawLength());
  if (recipient.out_path_len == OUT_PATH_UNKNOWN) {
    sendFloodScoped(recipient, pkt, 0);
    est_timeout = calcFloodTimeoutMillisFor(t);
    return 1;
  }
  sendDirect(pkt, recipient.out_path, recipient.out_path_len, 0);
  est_timeout = calcDirectTimeoutMillisFor(t, recipient.out_path_len);
  return 2;
}

int BaseChatMesh::sendMessage(const ContactInfo& recipient, uint32_t timestamp, uint8_t attempt,
                              const char* text, uint32_t& expected_ack, uint32_t& est_timeout) {
  Packet* pkt = composeMsgPacket(recipient, timestamp, attempt, text, expected_ack);
  if (pkt == nullptr) return 0;
  int result = sendToContact(recipient, pkt, est_timeout);
  // There is one deadline for all texts, so a newer message or command replaces the one still
  // running. It is cleared when processAck recognises a code, or by loop after it expires.
  txt_send_timeout = futureMillis(int(est_timeout));
  return result;
}

int BaseChatMesh::sendCommandData(const ContactInfo& recipient, uint32_t timestamp, uint8_t attempt,
                                  const char* text, uint32_t& est_timeout) {
  // Works like sendMessage but reports no expected code, because onTextRecv answers a command with
  // at most a returned path and no acknowledgement.
  if (!hasUsableSecret(recipient)) return 0;
  size_t n = strlen(text);
  if (n > size_t(MAX_TEXT_MESSAGE_BYTES)) return 0;

  uint8_t plaintext[5 + MAX_TEXT_MESSAGE_BYTES];
  putLE32(plaintext, timestamp);
  plaintext[4] = uint8_t((TXT_TYPE_COMMAND << 2) | (attempt & 3));
  memcpy(&plaintext[5], text, n);
  Packet* pkt =
      createDatagram(PAYLOAD_TEXT, recipient.id, recipient.getSharedSecret(self_id), plaintext, 5 + n);
  if (pkt == nullptr) return 0;
  int result = sendToContact(recipient, pkt, est_timeout);
  txt_send_timeout = futureMillis(int(est_timeout));
  return result;
}

void BaseChatMesh::sendAckTo(const ContactInfo& dest, const uint8_t* ack_hash, uint8_t ack_len) {
  // Without a known route a single flooded acknowledgement is sent, and the extra copy is left
  // out.
  if (dest.out_path_len == OUT_PATH_UNKNOWN) {
    Packet* ack = createAck(ack_hash, ack_len);
    if (ack != nullptr) sendFloodScoped(dest, ack, ACK_DELAY_MILLIS);
    return;
  }
  uint32_t delay = ACK_DELAY_MILLIS;
  if (getExtraAckTransmitCount() > 0) {
    // One extra copy at most for our own acknowledgements, whatever the count.
    Packet* multi = createMultiAck(ack_hash, ack_len, 1);
    if (multi != nullptr) sendDirect(multi, dest.out_path, dest.out_path_len, ACK_DELAY_MILLIS);
    // Applies even when no packet was free for the extra copy. With a count of 3 there is still
    // one extra copy at 200 ms, then the plain one at 500 ms.
    delay = MULTI_ACK_DELAY_MILLIS;
  }
  Packet* ack = createAck(ack_hash, ack_len);
  if (ack != nullptr) sendDirect(ack, dest.out_path, dest.out_path_len, delay);
}

void BaseChatMesh::replyWithAck(ContactInfo& from, Packet* packet, const uint8_t* secret, const uint8_t* ack,
                                uint8_t ack_len) {
  if (packet->isRouteFlood()) {
    // The sender learns the route its flood took and gets the acknowledgement in one packet.
    Packet* rpath =
        createPathReturn(from.id, secret, packet->path, uint8_t(packet->path_len), PAYLOAD_ACK, ack, ack_len);
    if (rpath != nullptr) sendFloodScoped(from, rpath, ACK_DELAY_MILLIS);
  } else {
    sendAckTo(from, ack, ack_len);
  }
}

void BaseChatMesh::onTextRecv(ContactInfo& from, Packet* packet, const uint8_t* secret, uint8_t* data,
                              size_t len) {
  // The plaintext is a 4-byte timestamp, a byte with kind and attempt, then the text.
  // onPeerDataRecv has already checked that more than 5 bytes are present, so these reads stay
  // inside it.
  uint32_t timestamp = getLE32(data);
  uint8_t kind = data[4] >> 2;
  data[len] = 0;  // the routing layer leaves one spare byte for this terminator
  const char* text = reinterpret_cast<const char*>(&data[5]);

  if (kind == TXT_TYPE_PLAIN) {
    from.lastmod = getRTCClock()->getCurrentTime();
    onMessageRecv(from, packet, timestamp, text);

    // Stops at the first zero byte, which leaves out padding and the attempt tail, as the sender's
    // hash did. For "hi" sent as attempt 5, msg_len is 7, the zero is at offset 7 and the attempt
    // at offset 8.
    size_t msg_len = 5 + strlen(text);
    uint8_t ack[PLAIN_ACK_BYTES];
    calcAckCode(ack, data, msg_len, from.id.pub_key);
    // The attempt byte sits after the text's terminator, when the plaintext holds one.
    ack[4] = msg_len + 1 < len ? data[msg_len + 1] : 0;
    // Makes repeated acknowledgements of the same message differ as packets while their code stays
    // the same.
    getRNG()->random(&ack[5], 1);
    replyWithAck(from, packet, secret, ack, PLAIN_ACK_BYTES);
  } else if (kind == TXT_TYPE_COMMAND) {
    onCommandDataRecv(from, packet, timestamp, text);
    // A command gets no acknowledgement, but one that came by flood is answered with the route it
    // took, so the sender can go direct next time.
    if (packet->isRouteFlood()) {
      Packet* rpath =
          createPathReturn(from.id, secret, packet->path, uint8_t(packet->path_len), 0, nullptr, 0);
      if (rpath != nullptr) sendFloodScoped(from, rpath, 0);
    }
  } else if (kind == TXT_TYPE_SIGNED && len >= 9) {
    // sync_since only moves forward, so a late, older post cannot set it back. sendLogin sends
    // this value to rooms.
    if (from.sync_since < timestamp) from.sync_since = timestamp;
    from.lastmod = getRTCClock()->getCurrentTime();
    const char* signed_text = reinterpret_cast<const char*>(&data[9]);
    onSignedMessageRecv(from, packet, timestamp, &data[5], signed_text);

    uint8_t code[ACK_CODE_BYTES];
    // Unlike a plain text, a signed one is hashed with our own key, and the 4 bytes between header
    // and text are included, hence 9 bytes before the text.
    calcAckCode(code, data, 9 + strlen(signed_text), self_id.pub_key);
    replyWithAck(from, packet, secret, code, ACK_CODE_BYTES);
  }
}

void BaseChatMesh::onRequestRecv(ContactInfo& from, Packet* packet, const uint8_t* secret, uint8_t* data,
                                 size_t len) {
  uint32_t sender_timestamp = getLE32(data);
  // The handler writes its reply into temp_buf and returns the length; 0 means no answer is sent.
  // It sees the request without the 4-byte timestamp.
  uint8_t reply_len = onContactRequest(from, sender_timestamp, &data[4], uint8_t(len - 4), temp_buf);
  if (reply_len == 0) return;

  // As with acknowledgements, a flooded request gets its reply packed together with the route
  // back.
  if (packet->isRouteFlood()) {
    Packet* rpath = createPathReturn(from.id, secret, packet->path, uint8_t(packet->path_len),
                                     PAYLOAD_RESPONSE, temp_buf, reply_len);
    if (rpath != nullptr) sendFloodScoped(from, rpath, RESPONSE_DELAY_MILLIS);
    return;
  }
  Packet* reply = createDatagram(PAYLOAD_RESPONSE, from.id, secret, temp_buf, reply_len);
  if (reply == nullptr) return;
  if (from.out_path_len != OUT_PATH_UNKNOWN) {
    sendDirect(reply, from.out_path, from.out_path_len, RESPONSE_DELAY_MILLIS);
  } else {
    sendFloodScoped(from, reply, RESPONSE_DELAY_MILLIS);
  }
}

void BaseChatMesh::onPeerDataRecv(Packet* packet, uint8_t type, int sender_idx, const uint8_t* secret,
                                  uint8_t* data, size_t len) {
  ContactInfo* from = matchedContact(sender_idx);
  if (from == nullptr) return;

  // The minimum lengths guarantee the fixed header each handler reads, plus at least one byte of
  // content. Shorter payloads are dropped silently.
  if (type == PAYLOAD_TEXT && len > 5) {
    onTextRecv(*from, packet, secret, data, len);
  } else if (type == PAYLOAD_REQUEST && len > 4) {
    onRequestRecv(*from, packet, secret, data, len);
  } else if (type == PAYLOAD_RESPONSE && len > 0) {
    onContactResponse(*from, data, uint8_t(len));
    // The reply was flooded although we have a route to this contact, which suggests it lacks one
    // to us. The route this packet took is therefore sent to it again.
    if (packet->isRouteFlood() && from->out_path_len != OUT_PATH_UNKNOWN) {
      handleReturnPathRetry(*from, packet->path, uint8_t(packet->path_len));
    }
  }
}

bool BaseChatMesh::onPeerPathRecv(Packet* packet, int sender_idx, const uint8_t* secret, uint8_t* path,
                                  uint8_t path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) {
  (void)secret;
  ContactInfo* from = matchedContact(sender_idx);
  if (from == nullptr) return false;
  return onContactPathRecv(*from, packet->path, uint8_t(packet->path_len), path, path_len, extra_type, extra,
                           extra_len);
}

bool BaseChatMesh::onContactPathRecv(ContactInfo& from, uint8_t* in_path, uint8_t in_path_len,
                                     uint8_t* out_path, uint8_t out_path_len, uint8_t extra_type,
                                     uint8_t* extra, uint8_t extra_len) {
  (void)in_path, (void)in_path_len;
  // Checked before the copy, so an invalid length leaves the current route and the rest of the
  // contact unchanged.
  if (!Packet::isValidPathLen(out_path_len)) return false;
  // The newest returned path always replaces the old one.
  from.out_path_len = Packet::copyPath(from.out_path, out_path, out_path_len);
  from.lastmod = getRTCClock()->getCurrentTime();
  onContactPathUpdated(from);

  // A returned path can carry an acknowledgement or a response, so one flooded answer both teaches
  // the route and completes the exchange. The route is stored first, and handlers called from here
  // can already send direct.
  if (extra_type == PAYLOAD_ACK && extra_len >= ACK_CODE_BYTES) {
    if (processAck(extra) != nullptr) txt_send_timeout = 0;
  } else if (extra_type == PAYLOAD_RESPONSE && extra_len > 0) {
    onContactResponse(from, extra, extra_len);
  }
  return true;
}

void BaseChatMesh::onAckRecv(Packet* packet, uint32_t ack_crc) {
  uint8_t code[ACK_CODE_BYTES];
  // Puts the value back into the byte order calcAckCode produced, since processAck takes raw
  // bytes.
  putLE32(code, ack_crc);
  ContactInfo* from = processAck(code);
  if (from == nullptr) return;  // not ours: forwarded normally
  txt_send_timeout = 0;
  // Read the route before marking: the mark overwrites the header.
  bool came_by_flood = packet->isRouteFlood();
  packet->markDoNotRetransmit();
  if (came_by_flood && from->out_path_len != OUT_PATH_UNKNOWN) {
    handleReturnPathRetry(*from, packet->path, uint8_t(packet->path_len));
  }
}

// Both callers make sure that out_path is known, because the packet is sent direct along it. The
// path argument is the opposite direction: the one the peer's flood took to reach us.
void BaseChatMesh::handleReturnPathRetry(const ContactInfo& contact, const uint8_t* path, uint8_t path_len) {
  if (!hasUsableSecret(contact)) return;
  Packet* rpath =
      createPathReturn(contact.id, contact.getSharedSecret(self_id), path, path_len, 0, nullptr, 0);
  if (rpath != nullptr) sendDirect(rpath, contact.out_path, contact.out_path_len, PATH_RETRY_DELAY_MILLIS);
}

void BaseChatMesh::sendFloodScoped(const ContactInfo& recipient, Packet* pkt, uint32_t delay_millis) {
  (void)recipient;
  // Floods addressed to a contact all pass through here, so a change of flood handling for
  // contacts belongs in this one place; the overload below does the same for channels.
  sendFlood(pkt, delay_millis, 1);
}

void BaseChatMesh::sendFloodScoped(const GroupChannel& channel, Packet* pkt, uint32_t delay_millis) {
  (void)channel;
  sendFlood(pkt, delay_millis, 1);
}

void BaseChatMesh::loop() {
  // Runs first, so an acknowledgement handled in this pass clears the deadline before it is tested
  // below.
  mesh::Mesh::loop();

  if (txt_send_timeout != 0 && millisHasNowPassed(txt_send_timeout)) {
    onSendTimeout();
    txt_send_timeout = 0;
  }

  if (_pendingLoopback != nullptr) {
    Packet* pkt = _pendingLoopback;
    // Cleared before the packet is processed, so a handler that runs during processing can already
    // queue another import.
    _pendingLoopback = nullptr;
    // Handled as if just heard, but never forwarded: released whatever the receive path decided.
    if (onRecvPacket(pkt) != mesh::DISPATCH_HOLD) releasePacket(pkt);
  }
}

// ---------------------------------------------------------------------------------------------
// Requests, logins and keep-alive connections

int BaseChatMesh::sendLogin(const ContactInfo& recipient, const char* password, uint32_t& est_timeout) {
  if (!hasUsableSecret(recipient)) return 0;
  uint8_t plaintext[8 + MAX_LOGIN_PASSWORD_BYTES];
  putLE32(plaintext, getRTCClock()->getCurrentTimeUnique());
  size_t len = 4;
  // Only rooms get the sync time, which sits before the password. With password "abc" a room login
  // is 4 + 4 + 3 = 11 bytes, any other 4 + 3 = 7.
  if (recipient.type == ADV_TYPE_ROOM) {
    putLE32(&plaintext[len], recipient.sync_since);
    len += 4;
  }
  // A longer password is cut, not refused, and no terminator is sent, so the receiver has to take
  // the end from the plaintext.
  size_t pw_len = strnlen(password, MAX_LOGIN_PASSWORD_BYTES);
  memcpy(&plaintext[len], password, pw_len);
  len += pw_len;

  Packet* pkt = createAnonDatagram(PAYLOAD_ANON_REQUEST, self_id, recipient.id,
                                   recipient.getSharedSecret(self_id), plaintext, len);
  if (pkt == nullptr) return 0;
  return sendToContact(recipient, pkt, est_timeout);
}

int BaseChatMesh::sendAnonReq(const ContactInfo& recipient, const uint8_t* data, uint8_t len, uint32_t& tag,
                              uint32_t& est_timeout) {
  if (!hasUsableSecret(recipient)) return 0;
  // Checked before anything is copied: the staging buffer only holds what the datagram can carry.
  if (size_t(len) + 4 > MAX_ANON_PLAINTEXT) return 0;
  uint8_t plaintext[MAX_ANON_PLAINTEXT];
  // The tag is also the timestamp that opens the plaintext, and the caller keeps it to pair the
  // response. Like the other request calls, this arms no timer; the caller has to watch
  // est_timeout itself.
  tag = getRTCClock()->getCurrentTimeUnique();
  putLE32(plaintext, tag);
  memcpy(&plaintext[4], data, len);

  Packet* pkt = createAnonDatagram(PAYLOAD_ANON_REQUEST, self_id, recipient.id,
                                   recipient.getSharedSecret(self_id), plaintext, 4 + size_t(len));
  if (pkt == nullptr) return 0;
  return sendToContact(recipient, pkt, est_timeout);
}

int BaseChatMesh::sendRequest(const ContactInfo& recipient, const uint8_t* req_data, uint8_t data_len,
                              uint32_t& tag, uint32_t& est_timeout) {
  if (!hasUsableSecret(recipient)) return 0;
  // Refused before the copy, since the buffer has room for exactly this much data after the tag.
  if (data_len > MAX_REQUEST_DATA_BYTES) return 0;
  uint8_t plaintext[4 + MAX_REQUEST_DATA_BYTES];
  tag = getRTCClock()->getCurrentTimeUnique();
  putLE32(plaintext, tag);
  memcpy(&plaintext[4], req_data, data_len);

  Packet* pkt = createDatagram(PAYLOAD_REQUEST, recipient.id, recipient.getSharedSecret(self_id), plaintext,
                               4 + size_t(data_len));
  if (pkt == nullptr) return 0;
  return sendToContact(recipient, pkt, est_timeout);
}

int BaseChatMesh::sendRequest(const ContactInfo& recipient, uint8_t req_type, uint32_t& tag,
                              uint32_t& est_timeout) {
  if (!hasUsableSecret(recipient)) return 0;
  // Fixed 13-byte layout: tag in bytes 0 to 3, type in byte 4, zeros in 5 to 8 and random bytes in
  // 9 to 12.
  uint8_t plaintext[13] = {0};
  tag = getRTCClock()->getCurrentTimeUnique();
  putLE32(plaintext, tag);
  plaintext[4] = req_type;
  getRNG()->random(&plaintext[9], 4);

  Packet* pkt = createDatagram(PAYLOAD_REQUEST, recipient.id, recipient.getSharedSecret(self_id), plaintext,
                               sizeof(plaintext));
  if (pkt == nullptr) return 0;
  return sendToContact(recipient, pkt, est_timeout);
}

// Skips freed entries, which keep their old key and would otherwise pass for a running connection.
ConnectionInfo* BaseChatMesh::findConnection(const uint8_t* pub_key) {
  for (ConnectionInfo& c : connections) {
    if (c.inUse() && c.server_id.matches(pub_key)) return &c;
  }
  return nullptr;
}

bool BaseChatMesh::startConnection(const ContactInfo& contact, uint16_t keep_alive_secs) {
  // A running connection to the same server is restarted in place, so a server never takes up two
  // live entries.
  ConnectionInfo* chosen = findConnection(contact.id.pub_key);
  if (chosen == nullptr) {
    for (ConnectionInfo& c : connections) {
      if (!c.inUse()) chosen = &c;  // the highest-numbered free entry
    }
  }
  if (chosen == nullptr) return false;
  chosen->server_id = contact.id;
  // The largest interval, 65535 seconds, becomes 65,535,000 ms and still fits the 32-bit int that
  // futureMillis is given.
  chosen->keep_alive_millis = uint32_t(keep_alive_secs) * 1000;
  chosen->next_ping = futureMillis(int(chosen->keep_alive_millis));
  chosen->expected_ack = 0;
  chosen->last_activity = getRTCClock()->getCurrentTime();
  return true;
}

void BaseChatMesh::stopConnection(const uint8_t* pub_key) {
  // Only a live entry: a freed one keeps its key bytes and may sit before the server's live entry,
  // and freeing it again would leave the connection running.
  ConnectionInfo* c = findConnection(pub_key);
  if (c == nullptr) return;
  c->keep_alive_millis = 0;
  c->next_ping = 0;
  c->expected_ack = 0;
  c->last_activity = 0;
}

bool BaseChatMesh::hasConnectionTo(const uint8_t* pub_key) const {
  for (const ConnectionInfo& c : connections) {
    if (c.inUse() && c.server_id.matches(pub_key)) return true;
  }
  return false;
}

// Traffic with the server counts as a sign of life, so the next ping moves a full interval away.
// Does nothing for a contact without a connection.
void BaseChatMesh::markConnectionActive(const ContactInfo& contact) {
  ConnectionInfo* c = findConnection(contact.id.pub_key);
  if (c == nullptr) return;
  c->last_activity = getRTCClock()->getCurrentTime();
  c->next_ping = futureMillis(int(c->keep_alive_millis));
}

ContactInfo* BaseChatMesh::checkConnectionsAck(const uint8_t* data) {
  uint32_t code = getLE32(data);
  for (ConnectionInfo& c : connections) {
    // A zero code means "none outstanding"; matching it would let anyone's zero ack through.
    if (!c.inUse() || c.expected_ack == 0 || c.expected_ack != code) continue;
    // Cleared at once, so a repeat of the same acknowledgement no longer matches. The result is
    // still null if the server has meanwhile left the contact table, although the connection was
    // refreshed.
    c.expected_ack = 0;
    c.last_activity = getRTCClock()->getCurrentTime();
    c.next_ping = futureMillis(int(c.keep_alive_millis));
    return lookupContactByPubKey(c.server_id.pub_key, PUBLIC_KEY_BYTES);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Channels

void BaseChatMesh::recomputeChannelHash(GroupChannel& ch) {
  // A key whose second half is zero is a 16-byte key.
  int key_len = isAllZero(&ch.secret[16], 16) ? 16 : 32;
  // Must give the same hash as addChannel does for the same key, or a channel restored through
  // setChannel would not match packets from its peers.
  Utils::sha256(ch.hash, sizeof(ch.hash), ch.secret, key_len);
}

ChannelDetails* BaseChatMesh::addChannel(const char* name, const char* psk_base64) {
  // Channels are appended at num_channels, and that count rises only once the key has been
  // accepted, so a refused key leaves the slot unused.
  if (num_channels >= MAX_GROUP_CHANNELS) return nullptr;
  size_t chars = base64KeyChars(psk_base64, strlen(psk_base64));
  size_t key_len = base64DecodedLength(chars);
  // Only 16 or 32 bytes pass, which also keeps the decoder inside the secret. Padding does not
  // matter: a 24-character key ending in "==" counts as 22 characters and gives 16 bytes.
  if (key_len != 16 && key_len != 32) return nullptr;

  ChannelDetails& slot = channels[num_channels];
  // Leaves the second half of a 16-byte key zero, which recomputeChannelHash uses to tell the key
  // length and findChannelIdx needs for its comparison of the whole secret.
  memset(slot.channel.secret, 0, sizeof(slot.channel.secret));
  decodeBase64(psk_base64, chars, slot.channel.secret);
  Utils::sha256(slot.channel.hash, sizeof(slot.channel.hash), slot.channel.secret, int(key_len));
  StrHelper::strncpy(slot.name, name, sizeof(slot.name));
  num_channels++;
  return &slot;
}

// Checked against the size of the array, not num_channels, so a slot that was never filled is also
// returned with true.
bool BaseChatMesh::getChannel(int idx, ChannelDetails& dest) const {
  if (idx < 0 || idx >= MAX_GROUP_CHANNELS) return false;
  dest = channels[idx];
  return true;
}

bool BaseChatMesh::setChannel(int idx, const ChannelDetails& src) {
  if (idx < 0 || idx >= MAX_GROUP_CHANNELS) return false;
  ChannelDetails& slot = channels[idx];
  slot.channel = src.channel;
  StrHelper::strzcpy(slot.name, src.name, sizeof(slot.name));  // bounded even without a terminator
  // The hash in src is not relied on; it is worked out again from the secret, so the two cannot
  // disagree.
  recomputeChannelHash(slot.channel);
  return true;
}

int BaseChatMesh::findChannelIdx(const GroupChannel& ch) const {
  for (int i = 0; i < MAX_GROUP_CHANNELS; i++) {
    if (memcmp(channels[i].channel.secret, ch.secret, sizeof(ch.secret)) == 0) return i;
  }
  return -1;
}

// Only the first hash byte is compared, so unrelated channels can match, about 1 in 256, and the
// caller has to try each candidate's key. Slots are copied into dest in order, up to max_matches.
int BaseChatMesh::searchChannelsByHash(const uint8_t* hash, GroupChannel* dest, int max_matches) {
  int n = 0;
  for (int i = 0; i < MAX_GROUP_CHANNELS && n < max_matches; i++) {
    const GroupChannel& ch = channels[i].channel;
    // An unused slot's zero key is known to everyone.
    if (isAllZero(ch.secret, sizeof(ch.secret))) continue;
    if (ch.hash[0] == hash[0]) dest[n++] = ch;
  }
  return n;
}

void BaseChatMesh::onGroupDataRecv(Packet* packet, uint8_t type, const GroupChannel& channel, uint8_t* data,
                                   size_t len) {
  if (type == PAYLOAD_GROUP_TEXT) {
    if (len < 5 || (data[4] >> 2) != TXT_TYPE_PLAIN) return;
    uint32_t timestamp = getLE32(data);
    data[len] = 0;  // the line ends at its first zero byte, normally the padding
    onChannelMessageRecv(channel, packet, timestamp, reinterpret_cast<const char*>(&data[5]));
  } else if (type == PAYLOAD_GROUP_DATA) {
    if (len < 3) return;
    uint16_t data_type = getLE16(data);
    uint8_t data_len = data[2];
    // The plaintext can be longer than the data because of padding, so the length byte decides.
    // With len 16 and data_len 10 there are 13 bytes available and it passes; with len 10 and
    // data_len 8 only 7, and it is dropped. The check for 3 bytes above keeps this subtraction
    // from wrapping.
    if (len - 3 < data_len) return;
    onChannelDataRecv(channel, packet, data_type, &data[3], data_len);
  }
}

bool BaseChatMesh::sendGroupMessage(uint32_t timestamp, GroupChannel& channel, const char* sender_name,
                                    const char* text, int text_len) {
  if (text_len < 0) return false;
  uint8_t plaintext[5 + MAX_TEXT_MESSAGE_BYTES + 1];  // +1: snprintf's terminator
  putLE32(plaintext, timestamp);
  plaintext[4] = 0;
  char* line = reinterpret_cast<char*>(&plaintext[5]);
  // The size allows 31 name bytes, the two of ": " and the terminator, 34 in all, so the prefix is
  // never cut and prefix_len is at most 33.
  int prefix_len = snprintf(line, MAX_SENDER_NAME_BYTES + 3, "%.*s: ", MAX_SENDER_NAME_BYTES, sender_name);
  if (prefix_len < 0) return false;
  // The name counts towards the text limit, and an overlong text is shortened instead of refused.
  // For sender "Bob" the prefix takes 5 bytes, so "hi" gives a plaintext of 5 + 5 + 2 = 12 bytes.
  // The copy overwrites the prefix's terminator, and none is sent.
  if (prefix_len + text_len > MAX_TEXT_MESSAGE_BYTES) text_len = MAX_TEXT_MESSAGE_BYTES - prefix_len;
  memcpy(&line[prefix_len], text, size_t(text_len));

  Packet* pkt =
      createGroupDatagram(PAYLOAD_GROUP_TEXT, channel, plaintext, 5 + size_t(prefix_len + text_len));
  if (pkt == nullptr) return false;
  sendFloodScoped(channel, pkt, 0);  // channel messages are always flooded
  return true;
}

bool BaseChatMesh::sendGroupData(GroupChannel& channel, uint8_t* path, uint8_t path_len, uint16_t data_type,
                                 const uint8_t* data, int data_len) {
  if (data_len < 0 || data_len > MAX_GROUP_DATA_BYTES) return false;
  // OUT_PATH_UNKNOWN is let through as the request to flood; any other value must be a valid path
  // length, since it goes to sendDirect with the path.
  if (path_len != OUT_PATH_UNKNOWN && !Packet::isValidPathLen(path_len)) return false;
  uint8_t plaintext[3 + MAX_GROUP_DATA_BYTES];
  putLE16(plaintext, data_type);
  // The receiver needs the exact length, because padding after decryption would otherwise look
  // like data.
  plaintext[2] = uint8_t(data_len);
  memcpy(&plaintext[3], data, size_t(data_len));

  Packet* pkt = createGroupDatagram(PAYLOAD_GROUP_DATA, channel, plaintext, 3 + size_t(data_len));
  if (pkt == nullptr) return false;
  if (path_len == OUT_PATH_UNKNOWN) {
    sendFloodScoped(channel, pkt, 0);
  } else {
    sendDirect(pkt, path, path_len, 0);
  }
  return true;
}
