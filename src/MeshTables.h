#pragma once
#include "Packet.h"

namespace mesh {

/// Hashes of recently seen packets, so that a packet is neither processed nor forwarded twice.
class MeshTables {
 public:
  virtual ~MeshTables() = default;

  /// Whether the packet's hash is present (a hit counts as a duplicate); records nothing.
  virtual bool wasSeen(const Packet* packet) = 0;
  virtual void markSeen(const Packet* packet) = 0;
  /// Forgets the packet's hash once, so that it can be accepted again.
  virtual void clear(const Packet* packet) = 0;
};

}  // namespace mesh
