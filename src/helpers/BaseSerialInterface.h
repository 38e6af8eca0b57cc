#pragma once
// The transport the companion node talks to: whole frames in, whole frames out.
#include <cstddef>
#include <cstdint>

/// Largest companion frame, in bytes; every receive buffer holds at least this many.
constexpr size_t COMPANION_FRAME_MAX = 176;

class BaseSerialInterface {
 public:
  /// Starts accepting and delivering frames.
  virtual void enable() = 0;
  virtual void disable() = 0;
  virtual bool isEnabled() const = 0;
  /// Whether a peer is there to receive frames.
  virtual bool isConnected() const = 0;
  /// Periodic work, once per main-loop pass.
  virtual void loop() {}
  /// Whether the transport cannot take another frame yet.
  virtual bool isWriteBusy() const = 0;
  /// Sends one frame; len when it was taken, 0 when it was refused.
  virtual size_t writeFrame(const uint8_t src[], size_t len) = 0;
  /// Delivers at most one complete received frame into dest (COMPANION_FRAME_MAX bytes); 0 when none.
  virtual size_t checkRecvFrame(uint8_t dest[]) = 0;

  virtual ~BaseSerialInterface() = default;
};
