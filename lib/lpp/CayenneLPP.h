#pragma once
#include <cstddef>
#include <cstdint>

/// Telemetry records: channel byte, type byte, big-endian value. Adds nothing once full.
class CayenneLPP {
 public:
  static constexpr uint8_t LPP_TEMPERATURE = 103;  // 2 bytes, signed, 0.1 degC
  static constexpr uint8_t LPP_VOLTAGE = 116;      // 2 bytes, unsigned, 0.01 V

  explicit CayenneLPP(uint8_t size);
  ~CayenneLPP();
  CayenneLPP(const CayenneLPP&) = delete;
  CayenneLPP& operator=(const CayenneLPP&) = delete;

  void reset() { _cursor = 0; }
  uint8_t getSize() const { return _cursor; }
  uint8_t* getBuffer() { return _buffer; }

  /// Each returns the new size, or 0 when the record does not fit.
  uint8_t addVoltage(uint8_t channel, float volts);
  uint8_t addTemperature(uint8_t channel, float celsius);

 private:
  uint8_t addRecord(uint8_t channel, uint8_t type, uint16_t value);

  uint8_t* _buffer;
  uint8_t _max;
  uint8_t _cursor = 0;
};
