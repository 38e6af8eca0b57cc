#pragma once
// The SX1262: the SX126x with the high-power PA (up to +22 dBm) for 150-960 MHz.
#include "SX126x.h"

class SX1262 : public SX126x {
 public:
  explicit SX1262(Module* mod);

  /// Resets, finds and configures the chip for LoRa. tcxoVoltage 0 means a plain crystal.
  int16_t begin(float freq = 434.0f, float bw = 125.0f, uint8_t sf = 9, uint8_t cr = 7,
                uint8_t syncWord = 0x12, int8_t power = 10, uint16_t preambleLength = 8,
                float tcxoVoltage = 1.6f, bool useRegulatorLDO = false);

  int16_t setFrequency(float freq) override;
  int16_t setFrequency(float freq, bool skipCalibration);
  /// Output power in dBm, -9 to +22.
  int16_t setOutputPower(int8_t power) override;
};
