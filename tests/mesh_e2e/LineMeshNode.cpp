/*
 * Runs a mesh node from text commands and reports what happens to its packets as output lines.
 * Commands pass through handleLine, which stores peers or hands text to sendText, while received
 * packets enter at onRecvPacket and reach onPeerDataRecv through the base class. Two pieces of
 * state link these callbacks: _matches holds the result of the last peer search, and _current_hash
 * names the packet in progress. start must run before peers are added, since their shared secrets
 * are computed from the identity it creates.
 */
#include "LineMeshNode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Utils.h"
#include "support/LineNodeIO.h"

using testsupport::emitLine;
using testsupport::hexOf;

namespace {

// Odd or oversized input is refused before anything is written. An empty string succeeds with len
// 0 and leaves dest alone, which is how an empty path gets through.
bool fromHex(const std::string& hex, uint8_t* dest, size_t max_len, size_t& len) {
  if (hex.size() % 2 != 0 || hex.size() / 2 > max_len) return false;
  len = hex.size() / 2;
  return len == 0 || mesh::Utils::fromHex(dest, int(len), hex.c_str());
}

}  // namespace

LineMeshNode::LineMeshNode(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng,
                           mesh::RTCClock& rtc, mesh::PacketManager& mgr, mesh::MeshTables& tables)
    : Mesh(radio, ms, rng, rtc, mgr, tables) {}

void LineMeshNode::start(mesh::RNG& key_source) {
  begin();
  // Draws again while the first key byte is 0x00 or 0xFF; about 2 keys in 256 are turned down, so
  // the loop soon ends.
  do {
    self_id = mesh::LocalIdentity(&key_source);
  } while (self_id.pub_key[0] == 0x00 || self_id.pub_key[0] == 0xFF);
  const char* repeat = getenv("MESH_NODE_REPEAT");
  _repeat = repeat != nullptr && strcmp(repeat, "1") == 0;
  emitLine("ready " + hexOf(self_id.pub_key, PUBLIC_KEY_BYTES));
}

void LineMeshNode::handleLine(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, key, path, text;
  in >> cmd >> key;
  if (cmd == "peer") {
    size_t len;
    // The capacity check comes first because the key is decoded straight into the next slot, and
    // with 8 peers that slot would lie outside the array. A failed decode adds no peer, since
    // _num_peers has not grown yet.
    if (_num_peers == MAX_PEERS || !fromHex(key, _peers[_num_peers].id.pub_key, PUBLIC_KEY_BYTES, len) ||
        len != PUBLIC_KEY_BYTES) {
      emitLine("error peer");
      return;
    }
    self_id.calcSharedSecret(_peers[_num_peers].secret, _peers[_num_peers].id);
    _num_peers++;
    emitLine("peer added");
  } else if (cmd == "flood") {
    // Skips the blanks before the text, then takes the rest of the line with its inner spaces.
    std::getline(in >> std::ws, text);
    sendText(key, "", text, true);
  } else if (cmd == "direct") {
    in >> path;
    std::getline(in >> std::ws, text);
    // A field read with >> cannot be empty, so "-" stands for no path.
    sendText(key, path == "-" ? "" : path, text, false);
  } else {
    emitLine("error command");
  }
}

// Compares hex text, so the key must be written in the same letter case that hexOf produces. The
// pointer stays valid because peers sit in a fixed array and are not removed.
const LineMeshNode::Peer* LineMeshNode::peerWithKey(const std::string& hex) const {
  for (int i = 0; i < _num_peers; i++) {
    if (hexOf(_peers[i].id.pub_key, PUBLIC_KEY_BYTES) == hex) return &_peers[i];
  }
  return nullptr;
}

void LineMeshNode::sendText(const std::string& key_hex, const std::string& path_hex, const std::string& text,
                            bool flood) {
  const Peer* peer = peerWithKey(key_hex);
  uint8_t path[MAX_PATH_BYTES];
  size_t path_len = 0;
  if (peer == nullptr || !fromHex(path_hex, path, sizeof(path), path_len)) {
    emitLine("error send");
    return;
  }
  mesh::Packet* pkt =
      createDatagram(PAYLOAD_TEXT, peer->id, peer->secret, (const uint8_t*)text.data(), text.size());
  if (pkt == nullptr) {
    emitLine("error send");
    return;
  }
  if (flood) {
    sendFlood(pkt);
  } else {
    sendDirect(pkt, path, uint8_t(path_len));  // one-byte hashes: the count is the length byte
  }
  emitLine("sent");
}

mesh::DispatcherAction LineMeshNode::onRecvPacket(mesh::Packet* pkt) {
  uint8_t hash[PACKET_HASH_BYTES];
  pkt->calculatePacketHash(hash);
  // Set before the base class runs, because onPeerDataRecv prints this hash during that call.
  _current_hash = hexOf(hash, sizeof(hash));
  emitLine("rx " + _current_hash);
  mesh::DispatcherAction action = Mesh::onRecvPacket(pkt);
  if (action != mesh::DISPATCH_RELEASE && action != mesh::DISPATCH_HOLD) emitLine("forward " + _current_hash);
  return action;
}

bool LineMeshNode::allowPacketForward(const mesh::Packet*) const { return _repeat; }

// Several peers can share a hash, so the indexes of all matches are kept. If peers 2 and 5 match,
// _matches starts with 2, 5 and the result is 2; index 1 in the later callbacks then means
// _peers[5]. The next search overwrites this list.
int LineMeshNode::searchPeersByHash(const uint8_t* hash) {
  int n = 0;
  for (int i = 0; i < _num_peers; i++) {
    if (_peers[i].id.isHashMatch(hash)) _matches[n++] = i;
  }
  return n;
}

void LineMeshNode::getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) {
  memcpy(dest_secret, _peers[_matches[peer_idx]].secret, SHARED_SECRET_BYTES);
}

void LineMeshNode::onPeerDataRecv(mesh::Packet* packet, uint8_t type, int sender_idx, const uint8_t*,
                                  uint8_t* data, size_t len) {
  if (type != PAYLOAD_TEXT) return;
  data[len] = 0;  // the plaintext is zero-padded; room for one more byte is guaranteed
  std::string path = hexOf(packet->path, size_t(packet->getPathByteLen()));
  // An empty path is printed as "-" to keep the number of fields constant. The text goes last
  // because it may contain spaces, and it ends at its first zero byte, which drops the padding.
  emitLine(std::string("recv ") + (packet->isRouteFlood() ? "flood " : "direct ") +
           hexOf(_peers[_matches[sender_idx]].id.pub_key, 1) + " " + (path.empty() ? "-" : path) + " " +
           _current_hash + " " + (const char*)data);
}
