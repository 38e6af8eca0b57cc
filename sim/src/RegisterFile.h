#pragma once
// The chip's register space: plain storage with the reset values a driver relies on, a read-only
// version string, and the warm-sleep retention list.
#include <array>
#include <cstddef>
#include <cstdint>

namespace simradio {

namespace reg {
constexpr uint16_t RETENTION_LIST = 0x029F;  // count, then up to 4 big-endian addresses
constexpr uint16_t VERSION_STRING = 0x0320;  // 16 bytes, read-only
constexpr uint16_t IQ_POLARITY = 0x0736;
constexpr uint16_t SYNC_WORD_MSB = 0x0740;
constexpr uint16_t SYNC_WORD_LSB = 0x0741;
constexpr uint16_t RANDOM_NUMBER_0 = 0x0819;  // 4 bytes
constexpr uint16_t TX_MODULATION = 0x0889;
constexpr uint16_t RX_GAIN = 0x08AC;
constexpr uint16_t TX_CLAMP = 0x08D8;
constexpr uint16_t ANA_LNA = 0x08E2;
constexpr uint16_t ANA_MIXER = 0x08E5;
constexpr uint16_t OCP = 0x08E7;
constexpr uint16_t RTC_CONTROL = 0x0902;
constexpr uint16_t XTA_TRIM = 0x0911;
constexpr uint16_t XTB_TRIM = 0x0912;
constexpr uint16_t DIO3_VOLTAGE = 0x0920;
constexpr uint16_t EVENT_MASK = 0x0944;
}  // namespace reg

/// What real SX1262 silicon returns at 0x0320: "SX1261 V2D 2D02" and a NUL.
constexpr char VERSION_STRING_TEXT[16] = "SX1261 V2D 2D02";
/// Retention-list entries the chip honours.
constexpr int RETENTION_MAX = 4;

class RegisterFile {
 public:
  static constexpr size_t SIZE = 0x1000;

  RegisterFile() { reset(); }
  /// Every register back to its power-on value.
  void reset();
  /// After a warm sleep: the registers that are lost unless listed in the retention list revert.
  void loseUnretained();

  uint8_t read(uint16_t addr) const { return _regs[addr % SIZE]; }
  void write(uint16_t addr, uint8_t value);
  /// Stores a value the chip itself produces (random numbers, OCP set by SetPaConfig).
  void set(uint16_t addr, uint8_t value) { _regs[addr % SIZE] = value; }

 private:
  bool retained(uint16_t addr) const;

  std::array<uint8_t, SIZE> _regs{};
};

}  // namespace simradio
