/*
 * Moves packet pointers between a free list and two queues, all over one array allocated at
 * construction. A packet leaves the free list through allocNew(), may pass through a queue, and
 * returns through free(). Whoever takes a packet out of a queue holds it until it is queued again
 * or freed.
 */
#include "helpers/StaticPoolPacketManager.h"

StaticPoolPacketManager::StaticPoolPacketManager(int pool_size)
    : unused(pool_size), send_queue(pool_size), rx_queue(pool_size), _packets(new mesh::Packet[pool_size]) {
  // The node's pool lives as long as the process; packets only move between the queues and their users.
  for (int i = 0; i < pool_size; i++) unused.add(&_packets[i], 0, 0);
}

StaticPoolPacketManager::~StaticPoolPacketManager() { delete[] _packets; }

mesh::Packet* StaticPoolPacketManager::allocNew() { return unused.removeByIdx(0); }

// Call this once per packet taken, and not while it is still queued; a second call would list the
// same packet twice, and two users could then receive it.
void StaticPoolPacketManager::free(mesh::Packet* packet) {
  if (packet) unused.add(packet, 0, 0);
}

void StaticPoolPacketManager::queueOutbound(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for) {
  // A refused packet goes back to the pool, so the caller must not touch it after this call either
  // way.
  if (!send_queue.add(packet, priority, scheduled_for)) free(packet);
}

mesh::Packet* StaticPoolPacketManager::getNextOutbound(uint32_t now) { return send_queue.get(now); }

int StaticPoolPacketManager::getOutboundCount(uint32_t now) const { return send_queue.countBefore(now); }

int StaticPoolPacketManager::getOutboundTotal() const { return send_queue.count(); }

int StaticPoolPacketManager::getFreeCount() const { return unused.count(); }

mesh::Packet* StaticPoolPacketManager::getOutboundByIdx(int i) { return send_queue.itemAt(i); }

mesh::Packet* StaticPoolPacketManager::removeOutboundByIdx(int i) { return send_queue.removeByIdx(i); }

void StaticPoolPacketManager::queueInbound(mesh::Packet* packet, uint32_t scheduled_for) {
  // Inbound packets share priority 0, so among those due the first queued comes out first.
  if (!rx_queue.add(packet, 0, scheduled_for)) free(packet);
}

mesh::Packet* StaticPoolPacketManager::getNextInbound(uint32_t now) { return rx_queue.get(now); }

bool StaticPoolPacketManager::getNextOutboundAfter(uint32_t now, uint32_t& at) const {
  return send_queue.earliestAfter(now, false, at);
}

bool StaticPoolPacketManager::getNextInboundAt(uint32_t& at) const {
  // With any set to true the time passed as now is not used, and overdue entries count too.
  return rx_queue.earliestAfter(0, true, at);
}
