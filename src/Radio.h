#pragma once
#include <cstdint>

namespace mesh {

/// The mesh layer's only view of the transceiver: raw frames in and out, a completion flag for
/// transmissions, a reception score, an airtime estimate, a noise floor and a busy-channel test.
class Radio {
 public:
  virtual ~Radio() = default;

  virtual void begin() {}

  /// Copies at most sz bytes of a received frame into bytes; returns its length, 0 when none.
  virtual int recvRaw(uint8_t* bytes, int sz) = 0;

  /// Estimated airtime of a frame of len_bytes bytes, in milliseconds.
  virtual uint32_t getEstAirtimeFor(int len_bytes) = 0;

  /// Reception quality of a frame, 0 (barely decodable) to 1 (excellent).
  virtual float packetScore(float snr, int packet_len) = 0;

  /// Starts sending a frame; false when the transmission could not be started.
  virtual bool startSendRaw(const uint8_t* bytes, int len) = 0;
  virtual bool isSendComplete() = 0;
  virtual void onSendFinished() = 0;

  /// Housekeeping, called on every dispatcher pass.
  virtual void loop() {}

  virtual int getNoiseFloor() { return 0; }
  virtual void triggerNoiseFloorCalibrate(int threshold) { (void)threshold; }
  virtual void setCADEnabled(bool enable) { (void)enable; }
  virtual void resetAGC() {}

  virtual bool isInRecvMode() = 0;

  /// How soon loop() wants to run again in ms; -1 for no wish.
  virtual int pollMillis() { return -1; }

  /// Whether the channel is busy (a packet on the air or interference).
  virtual bool isReceiving() { return false; }

  virtual float getLastRSSI() { return 0; }
  virtual float getLastSNR() { return 0; }
};

}  // namespace mesh
