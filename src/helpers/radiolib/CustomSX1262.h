#pragma once
// The node's SX1262: fixed start-up configuration, continuous reception, and whether a packet
// is on the air now from the chip's interrupt status.
#include <RadioLib.h>

class CustomSX1262 : public SX1262 {
 public:
  explicit CustomSX1262(Module* mod) : SX1262(mod) {}

  /// Configures the chip with the node's start-up values; false (after printing why) on failure.
  bool std_init(HardwareSPI* spi = nullptr);
  /// Continuous reception; only RxDone raises the interrupt pin, the other flags are polled.
  int16_t startReceive() override;
  using SX1262::startReceive;
  /// A preamble or a valid header is being received, within the time limits.
  bool isReceiving();
  bool getRxBoostedGainMode();

  void setPreambleMillis(uint32_t ms) { _preambleMillis = ms; }
  void setMaxPayloadMillis(uint32_t ms) { _maxPayloadMillis = ms; }
  uint32_t getPreambleMillis() const { return _preambleMillis; }
  uint32_t getMaxPayloadMillis() const { return _maxPayloadMillis; }

  uint8_t getSpreadingFactor() const { return spreadingFactor; }
  float getBandwidth() const { return bandwidthKhz; }
  /// Coding rate as the denominator of 4/x (5 to 8).
  uint8_t getCodingRate() const { return uint8_t(codingRate + 4); }
  uint16_t getPreambleLength() const { return preambleLengthLoRa; }

 private:
  void forgetActivity();

  uint32_t _preambleMillis = 66;
  uint32_t _maxPayloadMillis = 3934;
  uint32_t _activityAt = 0;
  bool _headerSeen = false;
};
