/*
 * Declares a packet manager whose three lists hold pointers into a single array. The lists do not
 * own what they point to; the array does, and the destructor releases it. Copying is deleted
 * because two managers would otherwise share and release the same storage.
 */
#pragma once
#include "PacketManager.h"
#include "helpers/PacketQueue.h"

/// A pool of packets created once, with an outbound and an inbound queue as large as the pool.
class StaticPoolPacketManager : public mesh::PacketManager {
 public:
  explicit StaticPoolPacketManager(int pool_size);
  ~StaticPoolPacketManager() override;
  StaticPoolPacketManager(const StaticPoolPacketManager&) = delete;
  StaticPoolPacketManager& operator=(const StaticPoolPacketManager&) = delete;

  mesh::Packet* allocNew() override;
  void free(mesh::Packet* packet) override;
  void queueOutbound(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for) override;
  mesh::Packet* getNextOutbound(uint32_t now) override;
  int getOutboundCount(uint32_t now) const override;
  int getOutboundTotal() const override;
  int getFreeCount() const override;
  mesh::Packet* getOutboundByIdx(int i) override;
  mesh::Packet* removeOutboundByIdx(int i) override;
  void queueInbound(mesh::Packet* packet, uint32_t scheduled_for) override;
  mesh::Packet* getNextInbound(uint32_t now) override;
  bool getNextOutboundAfter(uint32_t now, uint32_t& at) const override;
  bool getNextInboundAt(uint32_t& at) const override;

 private:
  // Packets ready for allocNew(), taken from the front and returned at the end; their priority and
  // time are not used.
  PacketQueue unused;
  PacketQueue send_queue;
  PacketQueue rx_queue;
  mesh::Packet* _packets;  // the pool's storage, created once
};
