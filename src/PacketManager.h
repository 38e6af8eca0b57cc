#pragma once
#include <cstdint>

#include "Packet.h"

namespace mesh {

/// The packet pool and the two time-ordered queues. Times are the low 32 bits of the dispatcher's
/// millisecond clock; t is due at now when int32_t(t - now) <= 0.
class PacketManager {
 public:
  virtual ~PacketManager() = default;

  /// A free packet, or null when the pool is empty.
  virtual Packet* allocNew() = 0;
  virtual void free(Packet* packet) = 0;

  /// Queues for transmission at scheduled_for; a lower priority value goes first.
  virtual void queueOutbound(Packet* packet, uint8_t priority, uint32_t scheduled_for) = 0;
  /// Removes and returns the best due outbound packet, or null.
  virtual Packet* getNextOutbound(uint32_t now) = 0;
  /// Outbound packets due at now; now = 0xFFFFFFFF counts all.
  virtual int getOutboundCount(uint32_t now) const = 0;
  virtual int getOutboundTotal() const = 0;
  virtual int getFreeCount() const = 0;
  virtual Packet* getOutboundByIdx(int i) = 0;
  virtual Packet* removeOutboundByIdx(int i) = 0;

  /// Queues a received packet for processing at scheduled_for.
  virtual void queueInbound(Packet* packet, uint32_t scheduled_for) = 0;
  /// Removes and returns the first due inbound packet, or null.
  virtual Packet* getNextInbound(uint32_t now) = 0;

  /// The earliest outbound due time strictly after now (entries already due are skipped).
  virtual bool getNextOutboundAfter(uint32_t now, uint32_t& at) const {
    (void)now;
    (void)at;
    return false;
  }
  /// The earliest inbound due time, due or not.
  virtual bool getNextInboundAt(uint32_t& at) const {
    (void)at;
    return false;
  }
};

}  // namespace mesh
