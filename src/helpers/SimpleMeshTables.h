#pragma once
#include <cstdint>

#include "MeshTables.h"

/// A ring of the last 160 packet hashes marked seen; the oldest is overwritten first.
class SimpleMeshTables : public mesh::MeshTables {
 public:
  static constexpr int MAX_SEEN_HASHES = 160;

  SimpleMeshTables();

  bool wasSeen(const mesh::Packet* packet) override;
  void markSeen(const mesh::Packet* packet) override;
  void clear(const mesh::Packet* packet) override;

  uint32_t getNumDirectDups() const { return _direct_dups; }
  uint32_t getNumFloodDups() const { return _flood_dups; }

 private:
  /// The first slot holding hash, or -1.
  int findSlot(const uint8_t* hash) const;

  uint8_t _hashes[MAX_SEEN_HASHES * PACKET_HASH_BYTES];
  int _next_idx;
  uint32_t _direct_dups;
  uint32_t _flood_dups;
};
