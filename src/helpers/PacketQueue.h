#pragma once
#include <cstdint>

#include "Packet.h"

/// A fixed-capacity list of packet pointers with priorities and due times, kept in insertion order.
/// It does not own the packets.
class PacketQueue {
 public:
  explicit PacketQueue(int max_entries);
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  /// False (and nothing changes) when full.
  bool add(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for);
  /// Removes and returns the due entry of lowest priority value, the earliest queued on ties; or null.
  mesh::Packet* get(uint32_t now);
  /// Removes and returns entry i, or null when there is none.
  mesh::Packet* removeByIdx(int i);
  /// Entries due at now; now = 0xFFFFFFFF counts all.
  int countBefore(uint32_t now) const;
  /// The earliest due time among entries (only those not yet due unless any); false if none.
  bool earliestAfter(uint32_t now, bool any, uint32_t& at) const;
  int count() const { return _num; }
  /// Entry i without removing it, or null when there is none.
  mesh::Packet* itemAt(int i) const;

 private:
  void removeAt(int i);

  mesh::Packet** _table;
  uint8_t* _pri_table;
  uint32_t* _schedule_table;
  int _size;
  int _num;
};
