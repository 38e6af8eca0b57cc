/*
 * Packs telemetry values as four-byte records into a heap buffer owned by the object, scaling and
 * clamping each to 16 bits first.
 */
#include "CayenneLPP.h"

#include <cmath>

CayenneLPP::CayenneLPP(uint8_t size) : _buffer(new uint8_t[size]), _max(size) {}

CayenneLPP::~CayenneLPP() { delete[] _buffer; }

uint8_t CayenneLPP::addRecord(uint8_t channel, uint8_t type, uint16_t value) {
  // The sum is computed as int, so it cannot wrap at 255.
  if (_cursor + 4 > _max) return 0;
  _buffer[_cursor++] = channel;
  _buffer[_cursor++] = type;
  _buffer[_cursor++] = uint8_t(value >> 8);
  _buffer[_cursor++] = uint8_t(value);
  return _cursor;
}

uint8_t CayenneLPP::addVoltage(uint8_t channel, float volts) {
  long v = lroundf(volts * 100.0f);
  if (v < 0) v = 0;
  if (v > 0xFFFF) v = 0xFFFF;
  return addRecord(channel, LPP_VOLTAGE, uint16_t(v));
}

uint8_t CayenneLPP::addTemperature(uint8_t channel, float celsius) {
  // Tenths of a degree in two's complement: -5.5 becomes -55, sent as 0xFF 0xC9.
  long v = lroundf(celsius * 10.0f);
  if (v < -32768) v = -32768;
  if (v > 32767) v = 32767;
  return addRecord(channel, LPP_TEMPERATURE, uint16_t(int16_t(v)));
}
