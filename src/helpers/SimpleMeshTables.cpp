/*
 * Remembers packets by hash in a flat byte array used as a ring, so that repeats can be
 * recognised. Looking up and marking are separate steps: wasSeen() stores nothing, and a packet
 * becomes known only through markSeen().
 */
#include "helpers/SimpleMeshTables.h"

#include <cstring>

SimpleMeshTables::SimpleMeshTables() : _next_idx(0), _direct_dups(0), _flood_dups(0) {
  memset(_hashes, 0, sizeof(_hashes));
}

int SimpleMeshTables::findSlot(const uint8_t* hash) const {
  for (int i = 0; i < MAX_SEEN_HASHES; i++) {
    if (memcmp(&_hashes[i * PACKET_HASH_BYTES], hash, PACKET_HASH_BYTES) == 0) return i;
  }
  return -1;
}

// Each hit raises a counter, so asking twice about one repeat counts it twice.
bool SimpleMeshTables::wasSeen(const mesh::Packet* packet) {
  uint8_t hash[PACKET_HASH_BYTES];
  packet->calculatePacketHash(hash);
  if (findSlot(hash) < 0) return false;
  if (packet->isRouteDirect()) {
    _direct_dups++;
  } else {
    _flood_dups++;
  }
  return true;
}

void SimpleMeshTables::markSeen(const mesh::Packet* packet) {
  packet->calculatePacketHash(&_hashes[_next_idx * PACKET_HASH_BYTES]);
  // After slot 159 the index returns to 0, where the oldest hash is replaced next.
  _next_idx = (_next_idx + 1) % MAX_SEEN_HASHES;
}

void SimpleMeshTables::clear(const mesh::Packet* packet) {
  uint8_t hash[PACKET_HASH_BYTES];
  packet->calculatePacketHash(hash);
  int slot = findSlot(hash);
  if (slot >= 0) memset(&_hashes[slot * PACKET_HASH_BYTES], 0, PACKET_HASH_BYTES);
}
