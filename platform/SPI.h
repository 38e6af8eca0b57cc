#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint8_t LSBFIRST = 0;
constexpr uint8_t MSBFIRST = 1;
constexpr uint8_t SPI_MODE0 = 0;
constexpr uint8_t SPI_MODE1 = 1;
constexpr uint8_t SPI_MODE2 = 2;
constexpr uint8_t SPI_MODE3 = 3;

struct SPISettings {
  SPISettings() = default;
  SPISettings(uint32_t clock_hz, uint8_t bit_order, uint8_t data_mode)
      : clock(clock_hz), bitOrder(bit_order), dataMode(data_mode) {}
  uint32_t clock = 4000000;
  uint8_t bitOrder = MSBFIRST;
  uint8_t dataMode = SPI_MODE0;
};

/// A device on the SPI bus. One call is one whole transaction with chip select held low.
class SPIChip {
 public:
  virtual ~SPIChip() = default;
  /// Clocks out len bytes of out (zeros when null) and stores the len bytes clocked in at in
  /// (discarded when null). Returns 0 on success.
  virtual int transfer(const uint8_t* out, uint8_t* in, size_t len, bool deassertCS = true) = 0;
};

/// The SPI bus. Without an installed device, every byte clocked in reads 0xFF (a floating MISO).
class SPIClass {
 public:
  void begin() { _begun = true; }
  void end() { _begun = false; }
  void beginTransaction(const SPISettings& settings) { _settings = settings; }
  void endTransaction() {}

  uint8_t transfer(uint8_t data);
  /// Exchanges count bytes in place: the received bytes replace the sent ones.
  void transfer(void* buf, size_t count);

  const SPISettings& settings() const { return _settings; }
  SPIChip* chip() const { return _chip; }

 private:
  friend struct SpiAccess;
  SPIChip* _chip = nullptr;
  SPISettings _settings;
  bool _begun = false;
};

using HardwareSPI = SPIClass;

/// Replaces the device behind a bus (the simulated chip binds itself this way).
struct SpiAccess {
  static void install(SPIClass& bus, SPIChip* chip) { bus._chip = chip; }
};

namespace platform {
/// The current node's radio bus.
SPIClass& currentSpi();
}  // namespace platform

/// The bus as Arduino code names it: the current node's.
#define SPI (platform::currentSpi())
