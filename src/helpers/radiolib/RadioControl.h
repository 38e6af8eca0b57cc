#pragma once
// What a node changes on its radio while it runs, and the packet counts the radio reports.
#include <cstdint>

class RadioControl {
 public:
  /// Applies the LoRa parameters; false when the driver refused one of them (it then keeps its
  /// previous value for that one).
  virtual bool setParams(float freq, float bw, uint8_t sf, uint8_t cr) = 0;
  virtual void setTxPower(int8_t dbm) = 0;
  virtual bool setRxBoostedGainMode(bool en) = 0;

  virtual uint32_t getPacketsRecv() const = 0;
  virtual uint32_t getPacketsRecvErrors() const = 0;
  virtual uint32_t getPacketsSent() const = 0;

 protected:
  ~RadioControl() = default;
};
