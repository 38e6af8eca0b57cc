/*
 * Keeps the chip's registers as one byte array and decides what survives a reset or a warm sleep.
 * reset clears the array and lays the power-on table over it; loseUnretained puts back the same
 * table's values for a few registers. The retention list that spares them lives in the array too,
 * so ordinary register writes fill it.
 */
#include "RegisterFile.h"

#include <cstring>

namespace simradio {

namespace {

struct ResetValue {
  uint16_t addr;
  uint8_t value;
};

/// Power-on values of the registers a driver touches; all others read 0.
const ResetValue RESET_VALUES[] = {
    {reg::IQ_POLARITY, 0x0D},   {reg::SYNC_WORD_MSB, 0x14}, {reg::SYNC_WORD_LSB, 0x24},
    {reg::TX_MODULATION, 0x04}, {reg::RX_GAIN, 0x94},       {reg::TX_CLAMP, 0xC8},
    {reg::ANA_LNA, 0x01},       {reg::ANA_MIXER, 0x01},     {reg::OCP, 0x18},
    {reg::XTA_TRIM, 0x05},      {reg::XTB_TRIM, 0x05},      {reg::DIO3_VOLTAGE, 0x01},
};

/// Registers that warm sleep loses unless the retention list names them.
const uint16_t VOLATILE_IN_SLEEP[] = {reg::RX_GAIN, reg::TX_MODULATION, reg::IQ_POLARITY};

bool isVersionString(uint16_t addr) {
  return addr >= reg::VERSION_STRING && addr < reg::VERSION_STRING + sizeof(VERSION_STRING_TEXT);
}

uint8_t resetValueOf(uint16_t addr) {
  for (const ResetValue& r : RESET_VALUES) {
    if (r.addr == addr) return r.value;
  }
  return 0;
}

}  // namespace

void RegisterFile::reset() {
  _regs.fill(0);
  for (const ResetValue& r : RESET_VALUES) _regs[r.addr] = r.value;
  memcpy(&_regs[reg::VERSION_STRING], VERSION_STRING_TEXT, sizeof(VERSION_STRING_TEXT));
}

void RegisterFile::write(uint16_t addr, uint8_t value) {
  // Wrapping comes before the version check, so an address beyond the end cannot reach the
  // read-only text either.
  addr %= SIZE;
  if (isVersionString(addr)) return;
  _regs[addr] = value;
}

// The list is a count byte followed by addresses, high byte first: 1, 0x12, 0x34 retains only
// 0x1234. The count is capped to bound the loop.
bool RegisterFile::retained(uint16_t addr) const {
  int count = _regs[reg::RETENTION_LIST];
  if (count > RETENTION_MAX) count = RETENTION_MAX;
  for (int i = 0; i < count; i++) {
    uint16_t listed =
        uint16_t(_regs[reg::RETENTION_LIST + 1 + 2 * i] << 8 | _regs[reg::RETENTION_LIST + 2 + 2 * i]);
    if (listed == addr) return true;
  }
  return false;
}

void RegisterFile::loseUnretained() {
  for (uint16_t addr : VOLATILE_IN_SLEEP) {
    if (!retained(addr)) _regs[addr] = resetValueOf(addr);
  }
}

}  // namespace simradio
