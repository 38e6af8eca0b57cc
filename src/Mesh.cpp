/*
 * Builds, sends and routes mesh packets on top of the dispatcher. The create methods take a packet
 * from the pool and fill in type and payload, or return null; the send methods set route and path,
 * record the packet in _tables and queue it, after which the caller no longer owns it. Received
 * packets enter at onRecvPacket, which sorts them by route and type; the handlers use _tables to
 * drop duplicates, pass decoded content to hooks and return what the dispatcher should do next.
 * Floods gain a hash in their path at each repeating node, while direct packets lose one.
 */
#include "Mesh.h"

#include <cstring>

#include "Utils.h"

namespace mesh {

namespace {

// Delay before answering an accepted flooded path with a path of our own.
constexpr uint32_t PATH_RETURN_REPLY_DELAY_MS = 500;
// Spacing of the copies of an acknowledgement passed on along a direct path.
constexpr uint32_t ACK_COPY_SPACING_MS = 300;
// A multi-part packet counts its remaining copies in 4 bits.
constexpr uint8_t MAX_MULTIPART_REMAINING = 15;
// Receiving a group datagram considers at most this many channels with the same hash.
constexpr int MAX_CHANNEL_CANDIDATES = 4;

// Payload layout limits (encrypted envelopes take 2 MAC bytes plus whole 16-byte blocks).
constexpr size_t TRACE_HEADER_BYTES = 9;
constexpr size_t ADVERT_SIGNED_HEADER_BYTES = 36;  // key and timestamp
constexpr size_t ADVERT_HEADER_BYTES = 100;        // key, timestamp and signature
constexpr size_t DATAGRAM_HEADER_BYTES = 2;        // destination and source hashes
constexpr size_t ANON_HEADER_BYTES = 33;           // destination hash and sender key
constexpr size_t GROUP_HEADER_BYTES = 1;           // channel hash
// The data limits stay below the payload size because header, MAC and block padding need room too.
// For example, 20 bytes of data become 2 + 32 = 34 envelope bytes, and 36 payload bytes with the
// two hashes.
constexpr size_t MAX_DATAGRAM_DATA = MAX_PAYLOAD_BYTES - 17;
constexpr size_t MAX_ANON_DATA = MAX_PAYLOAD_BYTES - 48;
constexpr size_t MAX_GROUP_DATA = MAX_PAYLOAD_BYTES - 16;
constexpr size_t MAX_PATH_RETURN_PLAINTEXT = 166;
constexpr size_t PATH_RETURN_FILLER_BYTES = 4;
// The receiver keeps just the low 4 bits of this byte, so onPeerPathRecv sees it as 0x0F.
constexpr uint8_t PATH_RETURN_NO_EXTRA = 0xFF;

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter. The casts
// keep the shift by 24 out of signed arithmetic.
uint32_t readLE32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void writeLE32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

// The route sits in the low two bits and the payload type above them: header 0x11 with route 2
// becomes 0x12. The route must itself fit in two bits.
void setRouteType(Packet* pkt, uint8_t route) { pkt->header = (uint8_t)((pkt->header & ~0x03) | route); }

bool isDirectRoute(uint8_t route) { return route == ROUTE_DIRECT || route == ROUTE_DIRECT_WITH_CODES; }

// A ciphertext (MAC included) that a well-formed sender can have produced and that decrypts into the
// plaintext buffer with its spare byte still free.
bool isDecryptableLength(size_t mac_and_cipher_len) {
  // Tested first because the unsigned subtraction below would wrap. An envelope of 34 bytes leaves
  // 32, two whole blocks; one of 35 leaves 33 and is refused.
  if (mac_and_cipher_len <= MAC_BYTES) return false;
  size_t cipher_len = mac_and_cipher_len - MAC_BYTES;
  return cipher_len % CIPHER_BLOCK_BYTES == 0 && cipher_len < MAX_PLAINTEXT_BYTES;
}

}  // namespace

// The addresses of the services are kept, so the objects passed in must outlive the mesh.
Mesh::Mesh(Radio& radio, MillisecondClock& ms, RNG& rng, RTCClock& rtc, PacketManager& mgr,
           MeshTables& tables)
    : Dispatcher(radio, ms, mgr), _rtc(&rtc), _rng(&rng), _tables(&tables) {}

void Mesh::begin() { Dispatcher::begin(); }

void Mesh::loop() { Dispatcher::loop(); }

// Replaces the dispatcher's fixed 200 ms by a random multiple of 120 ms, so that nodes waiting for
// the same busy channel do not all retry in step.
uint32_t Mesh::getCADFailRetryDelay() const { return _rng->nextInt(1, 4) * 120; }

uint32_t Mesh::getRetransmitDelay(const Packet* packet) const {
  // The step is 52 % of the packet's airtime in whole milliseconds, and the delay is a random
  // number of steps. An airtime of 400 ms gives a step of 208, and a draw of 3 a delay of 624 ms.
  // A draw of 0 means no delay.
  uint32_t step = _radio->getEstAirtimeFor(packet->getRawLength()) * 52 / 100;
  return step * _rng->nextInt(0, 5);
}

// Compares a prefix of our public key. With len 1 about one foreign node in 256 matches as well,
// so a match alone does not prove that a packet is meant for us.
bool Mesh::isSelfHash(const uint8_t* hash, int len) const { return memcmp(hash, self_id.pub_key, len) == 0; }

// ---- Builders ----

Packet* Mesh::createAdvert(const LocalIdentity& id, const uint8_t* app_data, size_t app_data_len) {
  // Arguments are checked before a packet is taken, so a refusal has nothing to give back to the
  // pool.
  if (app_data_len > MAX_ADVERT_DATA_BYTES) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (pkt == nullptr) return nullptr;
  // The route bits stay 0 here; the send methods fill them in.
  pkt->header = PAYLOAD_ADVERT << 2;

  uint8_t* p = pkt->payload;
  memcpy(p, id.pub_key, PUBLIC_KEY_BYTES);
  writeLE32(p + PUBLIC_KEY_BYTES, _rtc->getCurrentTime());
  // The application data goes behind the signature's place at bytes 36..99, which is filled in
  // last.
  if (app_data_len > 0) memcpy(p + ADVERT_HEADER_BYTES, app_data, app_data_len);

  // The signature covers the payload with the signature itself cut out.
  uint8_t message[ADVERT_SIGNED_HEADER_BYTES + MAX_ADVERT_DATA_BYTES];
  // With 20 bytes of application data the signed message has 56 bytes and the payload 120.
  // onRecvAdvert rebuilds the same message, so the two layouts must change together.
  memcpy(message, p, ADVERT_SIGNED_HEADER_BYTES);
  if (app_data_len > 0) memcpy(message + ADVERT_SIGNED_HEADER_BYTES, app_data, app_data_len);
  id.sign(p + ADVERT_SIGNED_HEADER_BYTES, message, (int)(ADVERT_SIGNED_HEADER_BYTES + app_data_len));

  pkt->payload_len = (uint16_t)(ADVERT_HEADER_BYTES + app_data_len);
  return pkt;
}

Packet* Mesh::createPathReturn(const Identity& dest, const uint8_t* secret, const uint8_t* path,
                               uint8_t path_len, uint8_t extra_type, const uint8_t* extra, size_t extra_len) {
  // Passing the whole key is enough, as its first byte is the hash and no further byte is read.
  return createPathReturn(dest.pub_key, secret, path, path_len, extra_type, extra, extra_len);
}

Packet* Mesh::createPathReturn(const uint8_t* dest_hash, const uint8_t* secret, const uint8_t* path,
                               uint8_t path_len, uint8_t extra_type, const uint8_t* extra, size_t extra_len) {
  if (!Packet::isValidPathLen(path_len)) return nullptr;
  // The low 6 bits count the hashes and the top 2 bits hold the hash size minus one: 0x4A means 10
  // hashes of 2 bytes, so 20 path bytes.
  size_t path_bytes = (size_t)(path_len & 0x3F) * ((path_len >> 6) + 1);
  // Keeps the plaintext within data[]. With 20 path bytes the extra part may have 141 bytes, which
  // gives 1 + 20 + 1 + 141 = 163.
  if (extra_len + path_bytes + 5 > MAX_PATH_RETURN_PLAINTEXT) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (pkt == nullptr) return nullptr;
  pkt->header = PAYLOAD_PATH_RETURN << 2;

  uint8_t data[MAX_PATH_RETURN_PLAINTEXT];
  size_t len = 0;
  // The order written here (path length, path, extra type, extra) is the one tryPeerCandidate
  // takes apart.
  data[len++] = path_len;
  memcpy(&data[len], path, path_bytes);
  len += path_bytes;
  if (extra_len > 0) {
    data[len++] = extra_type;
    memcpy(&data[len], extra, extra_len);
    len += extra_len;
  } else {
    // Random filler makes every returned path a distinct packet for the seen table.
    data[len++] = PATH_RETURN_NO_EXTRA;
    _rng->random(&data[len], PATH_RETURN_FILLER_BYTES);
    len += PATH_RETURN_FILLER_BYTES;
  }

  // Both hashes travel unencrypted, since the receiver needs them to recognise its own packets and
  // to look up the key.
  pkt->payload[0] = dest_hash[0];
  pkt->payload[1] = self_id.pub_key[0];
  int n = Utils::encryptThenMAC(secret, &pkt->payload[DATAGRAM_HEADER_BYTES], data, (int)len);
  pkt->payload_len = (uint16_t)(DATAGRAM_HEADER_BYTES + n);
  return pkt;
}

Packet* Mesh::createDatagram(uint8_t type, const Identity& dest, const uint8_t* secret, const uint8_t* data,
                             size_t data_len) {
  // Returned paths and anonymous requests are refused because their layouts differ and they have
  // builders of their own.
  if (type != PAYLOAD_REQUEST && type != PAYLOAD_RESPONSE && type != PAYLOAD_TEXT) return nullptr;
  if (data_len > MAX_DATAGRAM_DATA) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (pkt == nullptr) return nullptr;
  pkt->header = (uint8_t)(type << 2);
  pkt->payload[0] = dest.pub_key[0];
  pkt->payload[1] = self_id.pub_key[0];
  int n = Utils::encryptThenMAC(secret, &pkt->payload[DATAGRAM_HEADER_BYTES], data, (int)data_len);
  pkt->payload_len = (uint16_t)(DATAGRAM_HEADER_BYTES + n);
  return pkt;
}

Packet* Mesh::createAnonDatagram(uint8_t type, const LocalIdentity& sender, const Identity& dest,
                                 const uint8_t* secret, const uint8_t* data, size_t data_len) {
  if (type != PAYLOAD_ANON_REQUEST || data_len > MAX_ANON_DATA) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (pkt == nullptr) return nullptr;
  pkt->header = (uint8_t)(type << 2);
  pkt->payload[0] = dest.pub_key[0];
  // The full sender key is sent in clear because the receiver derives the secret from it instead
  // of looking up a peer. The secret passed in must therefore be the one shared by sender and
  // dest.
  memcpy(&pkt->payload[1], sender.pub_key, PUBLIC_KEY_BYTES);
  int n = Utils::encryptThenMAC(secret, &pkt->payload[ANON_HEADER_BYTES], data, (int)data_len);
  pkt->payload_len = (uint16_t)(ANON_HEADER_BYTES + n);
  return pkt;
}

Packet* Mesh::createGroupDatagram(uint8_t type, const GroupChannel& channel, const uint8_t* data,
                                  size_t data_len) {
  if (type != PAYLOAD_GROUP_TEXT && type != PAYLOAD_GROUP_DATA) return nullptr;
  if (data_len > MAX_GROUP_DATA) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (pkt == nullptr) return nullptr;
  pkt->header = (uint8_t)(type << 2);
  // The one-byte hash lets receivers pick candidate channels; which one is right shows when its
  // key verifies the MAC.
  pkt->payload[0] = channel.hash[0];
  int n = Utils::encryptThenMAC(channel.secret, &pkt->payload[GROUP_HEADER_BYTES], data, (int)data_len);
  pkt->payload_len = (uint16_t)(GROUP_HEADER_BYTES + n);
  return pkt;
}

// Stores the data unencrypted. A null data pointer is fine when len is 0, as the copy is then
// skipped.
Packet* Mesh::createVerbatim(uint8_t type, const uint8_t* data, size_t len) {
  if (len > MAX_PAYLOAD_BYTES) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (pkt == nullptr) return nullptr;
  pkt->header = (uint8_t)(type << 2);
  if (len > 0) memcpy(pkt->payload, data, len);
  pkt->payload_len = (uint16_t)len;
  return pkt;
}

Packet* Mesh::createAck(const uint8_t* ack, uint8_t len) { return createVerbatim(PAYLOAD_ACK, ack, len); }

Packet* Mesh::createMultiAck(const uint8_t* ack, uint8_t len, uint8_t remaining) {
  if (len + 1 > MAX_PAYLOAD_BYTES) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (pkt == nullptr) return nullptr;
  pkt->header = PAYLOAD_MULTIPART << 2;
  // Clamped before the shift: 16 << 4 is 0x100, which would be cut to 0 in one byte. A count of 2
  // gives 0x20 plus the type in the low half.
  if (remaining > MAX_MULTIPART_REMAINING) remaining = MAX_MULTIPART_REMAINING;
  pkt->payload[0] = (uint8_t)((remaining << 4) | PAYLOAD_ACK);
  memcpy(&pkt->payload[1], ack, len);
  pkt->payload_len = (uint16_t)(len + 1);
  return pkt;
}

Packet* Mesh::createRawData(const uint8_t* data, size_t len) {
  return createVerbatim(PAYLOAD_RAW, data, len);
}

Packet* Mesh::createControlData(const uint8_t* data, size_t len) {
  return createVerbatim(PAYLOAD_CONTROL, data, len);
}

// Builds just the 9-byte header. The hop hashes are appended by sendDirect, and the low two bits
// of flags must already state their size.
Packet* Mesh::createTrace(uint32_t tag, uint32_t auth_code, uint8_t flags) {
  Packet* pkt = obtainNewPacket();
  if (pkt == nullptr) return nullptr;
  pkt->header = PAYLOAD_TRACE << 2;
  writeLE32(&pkt->payload[0], tag);
  writeLE32(&pkt->payload[4], auth_code);
  pkt->payload[8] = flags;
  pkt->payload_len = TRACE_HEADER_BYTES;
  return pkt;
}

// ---- Sending ----

void Mesh::sendFlood(Packet* packet, uint32_t delay_millis, uint8_t path_hash_size) {
  queueFlood(packet, ROUTE_FLOOD, delay_millis, path_hash_size);
}

void Mesh::sendFlood(Packet* packet, uint16_t* transport_codes, uint32_t delay_millis,
                     uint8_t path_hash_size) {
  // The codes must be in place before the packet is queued, because queueFlood hands it over or
  // releases it.
  packet->transport_codes[0] = transport_codes[0];
  packet->transport_codes[1] = transport_codes[1];
  queueFlood(packet, ROUTE_FLOOD_WITH_CODES, delay_millis, path_hash_size);
}

void Mesh::queueFlood(Packet* packet, uint8_t route, uint32_t delay_millis, uint8_t path_hash_size) {
  const uint8_t type = packet->getPayloadType();
  // A trace needs its list of hops in the payload and so cannot be flooded. A refused packet goes
  // back to the pool, so the caller must not touch it afterwards either way.
  if (type == PAYLOAD_TRACE || path_hash_size < 1 || path_hash_size > 3) {
    releasePacket(packet);
    return;
  }
  setRouteType(packet, route);
  // A flood starts with an empty path; the size set here is what repeaters use when they append
  // their hashes.
  packet->setPathHashSizeAndCount(path_hash_size, 0);
  _tables->markSeen(packet);  // so that our own flood heard back is a duplicate
  // A larger number means less urgent: ordinary traffic first, then returned paths, then adverts.
  const uint8_t priority = type == PAYLOAD_PATH_RETURN ? 2 : type == PAYLOAD_ADVERT ? 3 : 1;
  sendPacket(packet, priority, delay_millis);
}

void Mesh::sendDirect(Packet* packet, const uint8_t* path, uint8_t path_len, uint32_t delay_millis) {
  setRouteType(packet, ROUTE_DIRECT);
  uint8_t priority;
  if (packet->getPayloadType() == PAYLOAD_TRACE) {
    // The hop hashes travel in the payload; the path collects one SNR byte per hop.
    if (packet->payload_len + (size_t)path_len > MAX_PAYLOAD_BYTES) {
      releasePacket(packet);
      return;
    }
    // For a trace path_len is a plain byte count, not the packed form used below. Four one-byte
    // hashes after the 9-byte header make a payload of 13 bytes.
    if (path_len > 0) memcpy(&packet->payload[packet->payload_len], path, path_len);
    packet->payload_len += path_len;
    packet->path_len = 0;
    priority = 5;
  } else {
    if (!Packet::isValidPathLen(path_len)) {
      releasePacket(packet);
      return;
    }
    // Direct packets carry the hops still to come, nearest first; a forwarding node removes its
    // own entry.
    packet->path_len = Packet::copyPath(packet->path, path, path_len);
    priority = packet->getPayloadType() == PAYLOAD_PATH_RETURN ? 1 : 0;
  }
  // Marked after the branches because the trace branch still extends the payload, and the seen
  // table tells packets apart by their content.
  _tables->markSeen(packet);
  sendPacket(packet, priority, delay_millis);
}

void Mesh::sendZeroHop(Packet* packet, uint32_t delay_millis) {
  queueZeroHop(packet, ROUTE_DIRECT, delay_millis);
}

void Mesh::sendZeroHop(Packet* packet, uint16_t* transport_codes, uint32_t delay_millis) {
  packet->transport_codes[0] = transport_codes[0];
  packet->transport_codes[1] = transport_codes[1];
  queueZeroHop(packet, ROUTE_DIRECT_WITH_CODES, delay_millis);
}

// A direct packet with an empty path names no next hop: neighbours that hear it process it
// themselves, and routeRecvPacket does not repeat it because it is not a flood.
void Mesh::queueZeroHop(Packet* packet, uint8_t route, uint32_t delay_millis) {
  setRouteType(packet, route);
  packet->path_len = 0;
  _tables->markSeen(packet);
  sendPacket(packet, 0, delay_millis);
}

// ---- Receiving ----

DispatcherAction Mesh::onRecvPacket(Packet* pkt) {
  // Hooks may mark the packet (header 0xFF), so route and type are taken before any of them runs.
  const uint8_t route = pkt->getRouteType();
  const uint8_t type = pkt->getPayloadType();
  const bool direct = isDirectRoute(route);

  // Must come before the forwarding test below, since a trace's path holds SNR bytes that would be
  // mistaken for hop hashes.
  if (direct && type == PAYLOAD_TRACE) return onRecvDirectTrace(pkt);
  if (direct && type == PAYLOAD_CONTROL && pkt->payload_len >= 1 && (pkt->payload[0] & 0x80)) {
    // Neighbour-only control data: delivered when it arrived zero-hop, never forwarded.
    if (pkt->getPathHashCount() == 0) onControlDataRecv(pkt);
    return DISPATCH_RELEASE;
  }
  // Hashes left in the path mean that the packet is still on its way, so its content is not
  // delivered here, apart from acknowledgements.
  if (direct && pkt->getPathHashCount() > 0) return onRecvDirectForward(pkt, type);
  // Runs before the duplicate check, so a flood filtered out here is not recorded as seen by the
  // handlers.
  if (!direct && filterRecvFloodPacket(pkt)) return DISPATCH_RELEASE;
  return onRecvByType(pkt, route, type);
}

DispatcherAction Mesh::onRecvDirectTrace(Packet* pkt) {
  // SNR bytes are counted with hash size 1: any hash-size bits make the path length meaningless.
  if (pkt->path_len > MAX_PATH_HASH_COUNT) return DISPATCH_RELEASE;
  if (pkt->payload_len < TRACE_HEADER_BYTES) return DISPATCH_RELEASE;

  uint32_t tag = readLE32(&pkt->payload[0]);
  uint32_t auth_code = readLE32(&pkt->payload[4]);
  uint8_t flags = pkt->payload[8];
  // The two flag bits select hashes of 1, 2, 4 or 8 bytes.
  size_t hash_size = (size_t)1 << (flags & 3);
  size_t hashes_len = pkt->payload_len - TRACE_HEADER_BYTES;
  // Each hop so far has left one SNR byte, so their number is the index of the next hop. With 3
  // SNR bytes and 2-byte hashes the next hop is at bytes 6..7; if the list has just 6 bytes, the
  // trace is complete.
  size_t offset = (size_t)pkt->path_len * hash_size;
  const uint8_t* hashes = &pkt->payload[TRACE_HEADER_BYTES];

  if (offset >= hashes_len) {  // the trace has completed its route here
    onTraceRecv(pkt, tag, auth_code, flags, pkt->path, hashes, (uint8_t)hashes_len);
    return DISPATCH_RELEASE;
  }
  // A list of 5 bytes with 2-byte hashes has half an entry at offset 4, since 4 + 2 exceeds 5.
  if (offset + hash_size > hashes_len) return DISPATCH_RELEASE;  // truncated next hop
  // The 6-bit count can record 63 SNR bytes; a trace that has them all cannot be extended, though it
  // may still have ended its route here (above).
  if (pkt->path_len == MAX_PATH_HASH_COUNT) return DISPATCH_RELEASE;
  // The hash is compared first, so allowPacketForward is asked only about traces that name us as
  // the next hop.
  if (!isSelfHash(&hashes[offset], (int)hash_size) || !allowPacketForward(pkt) || _tables->wasSeen(pkt)) {
    return DISPATCH_RELEASE;
  }
  _tables->markSeen(pkt);
  pkt->path[pkt->path_len] = (uint8_t)pkt->_snr;
  // path_len is below 63 here, so the incremented count fits its 6 bits.
  pkt->setPathHashCount((uint8_t)(pkt->path_len + 1));
  return DISPATCH_RETRANSMIT(5, getDirectRetransmitDelay(pkt));
}

DispatcherAction Mesh::onRecvDirectForward(Packet* pkt, uint8_t type) {
  if (type == PAYLOAD_ACK && pkt->payload_len >= 4) {
    // Runs before the next-hop and duplicate checks, so the hook may get the same acknowledgement
    // more than once.
    onAckRecv(pkt, readLE32(pkt->payload));  // overheard acknowledgements still count
  }
  // The first hash in the path names the node that is to forward the packet next.
  if (!isSelfHash(pkt->path, pkt->getPathHashSize()) || !allowPacketForward(pkt)) return DISPATCH_RELEASE;

  if (type == PAYLOAD_MULTIPART) return forwardMultipartDirect(pkt);
  if (type == PAYLOAD_ACK) {
    if (!_tables->wasSeen(pkt)) {
      _tables->markSeen(pkt);
      removeSelfFromPath(pkt);
      // The bytes are copied into packets from the pool, so the received one can be released right
      // after.
      routeDirectRecvAcks(pkt, 0);  // sent on as new packets
    }
    return DISPATCH_RELEASE;
  }
  if (_tables->wasSeen(pkt)) return DISPATCH_RELEASE;
  _tables->markSeen(pkt);
  // With ourselves removed, the next node finds its own hash at the front of the path.
  removeSelfFromPath(pkt);
  return DISPATCH_RETRANSMIT(0, getDirectRetransmitDelay(pkt));
}

// Reached by floods and by direct packets without hops left. The handlers return routeRecvPacket
// where a flood may travel on.
DispatcherAction Mesh::onRecvByType(Packet* pkt, uint8_t route, uint8_t type) {
  switch (type) {
    case PAYLOAD_ACK: return onRecvAck(pkt);
    case PAYLOAD_REQUEST:
    case PAYLOAD_RESPONSE:
    case PAYLOAD_TEXT:
    case PAYLOAD_PATH_RETURN: return onRecvPeerDatagram(pkt, route, type);
    case PAYLOAD_ANON_REQUEST: return onRecvAnonDatagram(pkt);
    case PAYLOAD_GROUP_TEXT:
    case PAYLOAD_GROUP_DATA: return onRecvGroupDatagram(pkt, type);
    case PAYLOAD_ADVERT: return onRecvAdvert(pkt);
    case PAYLOAD_MULTIPART: return onRecvMultipart(pkt);
    case PAYLOAD_RAW: return isDirectRoute(route) ? onRecvRaw(pkt) : DISPATCH_RELEASE;
    default: return DISPATCH_RELEASE;  // flood traces, control data, unassigned types
  }
}

DispatcherAction Mesh::onRecvAck(Packet* pkt) {
  // The acknowledgement value takes 4 bytes, so a shorter payload is dropped without being
  // recorded.
  if (pkt->payload_len < 4 || _tables->wasSeen(pkt)) return DISPATCH_RELEASE;
  _tables->markSeen(pkt);
  onAckRecv(pkt, readLE32(pkt->payload));
  return routeRecvPacket(pkt);
}

DispatcherAction Mesh::onRecvPeerDatagram(Packet* pkt, uint8_t route, uint8_t type) {
  // The 3 bytes beyond the header are the 2 MAC bytes and at least one of ciphertext.
  if (pkt->payload_len < DATAGRAM_HEADER_BYTES + 3 || _tables->wasSeen(pkt)) return DISPATCH_RELEASE;
  _tables->markSeen(pkt);

  const uint8_t dest_hash = pkt->payload[0];
  const uint8_t src_hash = pkt->payload[1];
  const uint8_t* envelope = &pkt->payload[DATAGRAM_HEADER_BYTES];
  const size_t envelope_len = pkt->payload_len - DATAGRAM_HEADER_BYTES;
  if (isSelfHash(&dest_hash, 1) && isDecryptableLength(envelope_len)) {
    // Several known peers can share the one-byte source hash, so their secrets are tried in turn
    // until one verifies. The index j refers to the result of this search, so the calls must stay
    // in this order.
    int n = searchPeersByHash(&src_hash);
    uint8_t secret[SHARED_SECRET_BYTES];
    for (int j = 0; j < n; j++) {
      getPeerSharedSecret(secret, j);
      if (tryPeerCandidate(pkt, route, type, j, secret, envelope, (int)envelope_len)) break;
    }
  }
  return routeRecvPacket(pkt);  // may be for another node with the same one-byte hash
}

bool Mesh::tryPeerCandidate(Packet* pkt, uint8_t route, uint8_t type, int peer_idx, const uint8_t* secret,
                            const uint8_t* envelope, int envelope_len) {
  uint8_t data[MAX_PLAINTEXT_BYTES];
  int len = Utils::MACThenDecrypt(secret, data, envelope, envelope_len);
  if (len <= 0) return false;  // not made with this key

  if (type != PAYLOAD_PATH_RETURN) {
    onPeerDataRecv(pkt, type, peer_idx, secret, data, (size_t)len);
    // We are the addressee, so routeRecvPacket must not repeat the flood any further.
    pkt->markDoNotRetransmit();
    return true;
  }

  // Returned path: path length byte, path, extra type, extra.
  const uint8_t path_len = data[0];
  // True ends the search because the key was right. The packet stays unmarked, so it may still be
  // repeated.
  if (!Packet::isValidPathLen(path_len)) return true;  // undecodable; nothing taken
  const int path_bytes = (path_len & 0x3F) * ((path_len >> 6) + 1);
  // The 2 are the length byte and the extra type: 16 plaintext bytes can hold at most 14 path
  // bytes.
  if (2 + path_bytes > len) return true;  // no room for the extra type: undecodable
  uint8_t* path = &data[1];
  const uint8_t extra_type = data[1 + path_bytes] & 0x0F;
  uint8_t* extra = &data[2 + path_bytes];
  // What is left after the path: 32 plaintext bytes with a 20-byte path leave 10.
  const uint8_t extra_len = (uint8_t)(len - 2 - path_bytes);

  // The hook runs for both kinds of route and decides whether an answer is wanted. Answering
  // floods alone ends the exchange, as the answer itself travels direct and triggers no further
  // one.
  if (onPeerPathRecv(pkt, peer_idx, secret, path, path_len, extra_type, extra, extra_len) &&
      !isDirectRoute(route)) {
    answerFloodPathReturn(pkt, pkt->payload[1], secret, path, path_len);
  }
  pkt->markDoNotRetransmit();
  return true;
}

void Mesh::answerFloodPathReturn(Packet* pkt, uint8_t src_hash, const uint8_t* secret, const uint8_t* path,
                                 uint8_t path_len) {
  // Tell the sender the route its flood took to reach us, along the route it just taught us.
  Packet* reply = createPathReturn(&src_hash, secret, pkt->path, (uint8_t)pkt->path_len, 0, nullptr, 0);
  // With an empty pool the reply is null and simply omitted; otherwise sendDirect takes it over.
  if (reply != nullptr) sendDirect(reply, path, path_len, PATH_RETURN_REPLY_DELAY_MS);
}

DispatcherAction Mesh::onRecvAnonDatagram(Packet* pkt) {
  if (pkt->payload_len < ANON_HEADER_BYTES + 3 || _tables->wasSeen(pkt)) return DISPATCH_RELEASE;
  _tables->markSeen(pkt);

  const uint8_t* envelope = &pkt->payload[ANON_HEADER_BYTES];
  const size_t envelope_len = pkt->payload_len - ANON_HEADER_BYTES;
  if (isSelfHash(&pkt->payload[0], 1) && isDecryptableLength(envelope_len)) {
    // The sender is identified by the key in the payload, so unlike peer datagrams no search is
    // needed.
    Identity sender(&pkt->payload[1]);
    uint8_t secret[SHARED_SECRET_BYTES];
    uint8_t data[MAX_PLAINTEXT_BYTES];
    // A small-order sender key gives a secret everyone knows: such a request proves nothing.
    int len = self_id.calcSharedSecret(secret, sender)
                  ? Utils::MACThenDecrypt(secret, data, envelope, (int)envelope_len)
                  : 0;
    if (len > 0) {
      onAnonDataRecv(pkt, secret, sender, data, (size_t)len);
      // Marked only when the MAC verified; a request meant for another node with our hash is still
      // repeated below.
      pkt->markDoNotRetransmit();
    }
  }
  return routeRecvPacket(pkt);
}

DispatcherAction Mesh::onRecvGroupDatagram(Packet* pkt, uint8_t type) {
  if (pkt->payload_len < GROUP_HEADER_BYTES + 3 || _tables->wasSeen(pkt)) return DISPATCH_RELEASE;
  _tables->markSeen(pkt);

  const uint8_t* envelope = &pkt->payload[GROUP_HEADER_BYTES];
  const size_t envelope_len = pkt->payload_len - GROUP_HEADER_BYTES;
  if (isDecryptableLength(envelope_len)) {
    GroupChannel channels[MAX_CHANNEL_CANDIDATES];
    int n = searchChannelsByHash(pkt->payload, channels, MAX_CHANNEL_CANDIDATES);
    // The search may report more matches than the array holds, and the loop must not read past its
    // end.
    if (n > MAX_CHANNEL_CANDIDATES) n = MAX_CHANNEL_CANDIDATES;
    uint8_t data[MAX_PLAINTEXT_BYTES];
    // Channels can share a hash too; the first whose key verifies the MAC receives the data, and
    // the rest are not tried.
    for (int i = 0; i < n; i++) {
      int len = Utils::MACThenDecrypt(channels[i].secret, data, envelope, (int)envelope_len);
      if (len > 0) {
        onGroupDataRecv(pkt, type, channels[i], data, (size_t)len);
        break;
      }
    }
  }
  return routeRecvPacket(pkt);  // channel traffic is repeated for the other members
}

DispatcherAction Mesh::onRecvAdvert(Packet* pkt) {
  if (pkt->payload_len < ADVERT_HEADER_BYTES) return DISPATCH_RELEASE;
  if (memcmp(pkt->payload, self_id.pub_key, PUBLIC_KEY_BYTES) == 0) return DISPATCH_RELEASE;  // our own
  if (_tables->wasSeen(pkt)) return DISPATCH_RELEASE;
  // Recorded before the signature check, so further copies of a bad advert are dropped without
  // another costly verification.
  _tables->markSeen(pkt);

  Identity id(pkt->payload);
  uint32_t timestamp = readLE32(&pkt->payload[PUBLIC_KEY_BYTES]);
  const uint8_t* signature = &pkt->payload[ADVERT_SIGNED_HEADER_BYTES];
  const uint8_t* app_data = &pkt->payload[ADVERT_HEADER_BYTES];
  size_t app_data_len = pkt->payload_len - ADVERT_HEADER_BYTES;
  // Longer data is cut to what message can hold. The signature is checked over the cut data, and
  // the hook receives exactly those bytes.
  if (app_data_len > MAX_ADVERT_DATA_BYTES) app_data_len = MAX_ADVERT_DATA_BYTES;

  uint8_t message[ADVERT_SIGNED_HEADER_BYTES + MAX_ADVERT_DATA_BYTES];
  memcpy(message, pkt->payload, ADVERT_SIGNED_HEADER_BYTES);
  memcpy(message + ADVERT_SIGNED_HEADER_BYTES, app_data, app_data_len);
  if (!id.verify(signature, message, (int)(ADVERT_SIGNED_HEADER_BYTES + app_data_len))) {
    return DISPATCH_RELEASE;  // forged or damaged: neither delivered nor repeated
  }
  onAdvertRecv(pkt, id, timestamp, app_data, app_data_len);
  return routeRecvPacket(pkt);
}

bool Mesh::unpackMultipartAck(const Packet* pkt, Packet& tmp) const {
  // One byte for count and type plus the 4 bytes of the acknowledgement.
  if (pkt->payload_len < 5 || (pkt->payload[0] & 0x0F) != PAYLOAD_ACK) return false;
  tmp.header = pkt->header;  // the payload type stays multi-part, so it hashes apart from a plain ack
  tmp.path_len = Packet::copyPath(tmp.path, pkt->path, (uint8_t)pkt->path_len);
  tmp.transport_codes[0] = tmp.transport_codes[1] = 0;
  tmp.payload_len = (uint16_t)(pkt->payload_len - 1);
  // Leaving out the first byte drops the remaining count, so copies sent with counts 3, 2 and 1
  // look alike to the seen table and are handled once.
  memcpy(tmp.payload, &pkt->payload[1], tmp.payload_len);
  tmp._snr = pkt->_snr;
  return true;
}

DispatcherAction Mesh::onRecvMultipart(Packet* pkt) {
  Packet tmp;
  if (!unpackMultipartAck(pkt, tmp)) return DISPATCH_RELEASE;
  // The table is asked about the unpacked packet, not about pkt, whose count byte differs from
  // copy to copy.
  if (!_tables->wasSeen(&tmp)) {
    _tables->markSeen(&tmp);
    onAckRecv(&tmp, readLE32(tmp.payload));
  }
  return DISPATCH_RELEASE;  // never flooded on
}

DispatcherAction Mesh::onRecvRaw(Packet* pkt) {
  if (!_tables->wasSeen(pkt)) {
    _tables->markSeen(pkt);
    onRawDataRecv(pkt);
  }
  return DISPATCH_RELEASE;
}

// ---- Routing steps ----

DispatcherAction Mesh::routeRecvPacket(Packet* packet) {
  // Besides direct packets this stops floods that a handler or hook has marked as finished.
  if (!packet->isRouteFlood() || packet->isMarkedDoNotRetransmit()) return DISPATCH_RELEASE;
  const uint8_t count = (uint8_t)(packet->getPathHashCount() + 1);
  const uint8_t hash_size = packet->getPathHashSize();
  // Both limits count our own hash, so a flood whose path is full ends here.
  if (count > MAX_PATH_HASH_COUNT || count * hash_size > MAX_PATH_BYTES) return DISPATCH_RELEASE;
  if (!allowPacketForward(packet)) return DISPATCH_RELEASE;

  // Appends behind the existing entries: as the third hop with 2-byte hashes we write bytes 4..5.
  memcpy(&packet->path[(count - 1) * hash_size], self_id.pub_key, hash_size);
  // Set before the delay is computed, so that the airtime estimate covers the hash just added.
  packet->setPathHashCount(count);
  // Packets that have come further go out later, giving nearer ones the air first.
  return DISPATCH_RETRANSMIT(count, getRetransmitDelay(packet));
}

void Mesh::removeSelfFromPath(Packet* pkt) {
  const uint8_t count = pkt->getPathHashCount();
  if (count == 0) return;
  const uint8_t hash_size = pkt->getPathHashSize();
  // Source and destination overlap, hence memmove. Three 2-byte hashes move 4 bytes from offset 2
  // to 0, and a single one moves nothing.
  memmove(pkt->path, &pkt->path[hash_size], (size_t)(count - 1) * hash_size);
  pkt->setPathHashCount((uint8_t)(count - 1));
}

// Sends the extra copies first, numbered downwards to 1, and then the plain acknowledgement. The
// source packet is just read and stays with the caller.
void Mesh::routeDirectRecvAcks(Packet* packet, uint32_t delay_millis) {
  if (packet->isMarkedDoNotRetransmit()) return;
  const uint8_t ack_len = (uint8_t)packet->payload_len;

  uint8_t extra = getExtraAckTransmitCount();
  if (extra > MAX_MULTIPART_REMAINING) extra = MAX_MULTIPART_REMAINING;  // bounded by the 4-bit count
  for (; extra > 0; extra--) {
    // The delay accumulates. Starting at 0 with two copies and a retransmit delay of 100 ms, the
    // copies are due at 400 and 800 ms, and the plain acknowledgement shares the 800.
    delay_millis += getDirectRetransmitDelay(packet) + ACK_COPY_SPACING_MS;
    Packet* copy = createMultiAck(packet->payload, ack_len, extra);
    // An empty pool costs this one copy; the loop goes on with the next.
    if (copy != nullptr) {
      copy->path_len = Packet::copyPath(copy->path, packet->path, (uint8_t)packet->path_len);
      setRouteType(copy, ROUTE_DIRECT);
      sendPacket(copy, 0, delay_millis);
    }
  }
  Packet* ack = createAck(packet->payload, ack_len);
  if (ack != nullptr) {
    ack->path_len = Packet::copyPath(ack->path, packet->path, (uint8_t)packet->path_len);
    setRouteType(ack, ROUTE_DIRECT);
    sendPacket(ack, 0, delay_millis);
  }
}

DispatcherAction Mesh::forwardMultipartDirect(Packet* pkt) {
  // The length is tested because this byte is read before unpackMultipartAck checks the payload.
  const uint8_t remaining = pkt->payload_len > 0 ? pkt->payload[0] >> 4 : 0;
  Packet tmp;
  if (!unpackMultipartAck(pkt, tmp)) return DISPATCH_RELEASE;
  if (!_tables->wasSeen(&tmp)) {
    _tables->markSeen(&tmp);
    removeSelfFromPath(&tmp);
    // Waits until the sender should be done with its later copies: 2 remaining give 3 * 300 = 900
    // ms. Those copies are then duplicates here, because tmp has been marked.
    routeDirectRecvAcks(&tmp, (remaining + 1) * ACK_COPY_SPACING_MS);
  }
  return DISPATCH_RELEASE;
}

}  // namespace mesh
