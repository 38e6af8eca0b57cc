/*
 * Keeps packet pointers, priorities and due times in three parallel arrays, of which the first
 * _num elements are in use. Adding appends at the end, and both ways of taking an entry out go
 * through removeAt(), which closes the gap in all three arrays together. Due times are compared by
 * signed difference, so they must lie within half the 32-bit range of now.
 */
#include "helpers/PacketQueue.h"

namespace {

// Wrap-safe: t is due at now when it is not after now on the 32-bit millisecond circle.
bool isDue(uint32_t t, uint32_t now) { return int32_t(t - now) <= 0; }

}  // namespace

PacketQueue::PacketQueue(int max_entries)
    : _table(new mesh::Packet*[max_entries]),
      _pri_table(new uint8_t[max_entries]),
      _schedule_table(new uint32_t[max_entries]),
      _size(max_entries),
      _num(0) {}

PacketQueue::~PacketQueue() {
  delete[] _table;
  delete[] _pri_table;
  delete[] _schedule_table;
}

bool PacketQueue::add(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for) {
  if (_num >= _size) return false;
  _table[_num] = packet;
  _pri_table[_num] = priority;
  _schedule_table[_num] = scheduled_for;
  _num++;
  return true;
}

mesh::Packet* PacketQueue::get(uint32_t now) {
  int best = -1;
  for (int i = 0; i < _num; i++) {
    // A time of 0xFFFFFFF0 checked at now = 0x10 differs by -32, so it counts as due across the
    // wrap.
    if (!isDue(_schedule_table[i], now)) continue;
    // The strict comparison keeps the earlier entry on a tie: due priorities 2, 1, 1 select index
    // 1.
    if (best < 0 || _pri_table[i] < _pri_table[best]) best = i;
  }
  if (best < 0) return nullptr;
  mesh::Packet* packet = _table[best];
  removeAt(best);
  return packet;
}

mesh::Packet* PacketQueue::removeByIdx(int i) {
  if (i < 0 || i >= _num) return nullptr;
  mesh::Packet* packet = _table[i];
  removeAt(i);
  return packet;
}

void PacketQueue::removeAt(int i) {
  // Shifting keeps the remaining entries in insertion order, which breaks priority ties.
  for (int j = i + 1; j < _num; j++) {
    _table[j - 1] = _table[j];
    _pri_table[j - 1] = _pri_table[j];
    _schedule_table[j - 1] = _schedule_table[j];
  }
  _num--;
}

int PacketQueue::countBefore(uint32_t now) const {
  if (now == 0xFFFFFFFF) return _num;
  int n = 0;
  for (int i = 0; i < _num; i++) {
    if (isDue(_schedule_table[i], now)) n++;
  }
  return n;
}

// When the result is false, at is left as the caller set it.
bool PacketQueue::earliestAfter(uint32_t now, bool any, uint32_t& at) const {
  bool found = false;
  for (int i = 0; i < _num; i++) {
    uint32_t t = _schedule_table[i];
    if (!any && isDue(t, now)) continue;
    if (!found || int32_t(t - at) < 0) {
      at = t;
      found = true;
    }
  }
  return found;
}

mesh::Packet* PacketQueue::itemAt(int i) const { return (i >= 0 && i < _num) ? _table[i] : nullptr; }
