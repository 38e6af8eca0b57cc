#pragma once
// One radio module on the bus: its pins and the command-stream SPI transport of the chip.
#include "RadioLibHal.h"
#include "TypeDef.h"

/// Largest transaction: a 255-byte buffer access plus opcode, offset and status byte.
constexpr size_t RADIOLIB_STREAM_MAX_FRAME = 264;

class Module {
 public:
  /// Turns the status byte clocked in during a transaction into a status code.
  using ParseStatusCb = int16_t (*)(uint8_t status);

  struct SPIConfig_t {
    uint8_t cmdReadRegister = 0x1D;
    uint8_t cmdWriteRegister = 0x0D;
    uint8_t cmdStatus = 0xC0;
    /// Index of the status byte in what a transaction clocks in.
    uint8_t statusPos = 1;
    /// How long to wait for the chip to leave its busy state, in ms.
    RadioLibTime_t timeout = 1000;
    ParseStatusCb parseStatusCb = nullptr;
  };

  Module(RadioLibHal* hal, uint32_t cs, uint32_t irq, uint32_t rst, uint32_t gpio = RADIOLIB_NC);

  RadioLibHal* hal;
  SPIConfig_t spiConfig;

  void init();
  void term();

  uint32_t getCs() const { return csPin; }
  uint32_t getIrq() const { return irqPin; }
  uint32_t getRst() const { return rstPin; }
  uint32_t getGpio() const { return gpioPin; }

  /// One transaction: cmd, then numBytes of dataOut (write) or one status byte and numBytes read
  /// into dataIn. With waitForGpio, waits for the busy line before and after.
  int16_t SPItransferStream(const uint8_t* cmd, uint8_t cmdLen, bool write, const uint8_t* dataOut,
                            uint8_t* dataIn, size_t numBytes, bool waitForGpio, bool parseStatus = true);

  /// A command with parameters; verify checks the status byte clocked in meanwhile.
  int16_t SPIwriteStream(uint16_t cmd, const uint8_t* data, size_t numBytes, bool waitForGpio = true,
                         bool verify = true);
  int16_t SPIwriteStream(const uint8_t* cmd, uint8_t cmdLen, const uint8_t* data, size_t numBytes,
                         bool waitForGpio = true, bool verify = true);
  /// A read command; verify follows it with a status query whose result is returned.
  int16_t SPIreadStream(uint16_t cmd, uint8_t* data, size_t numBytes, bool waitForGpio = true,
                        bool verify = true);
  int16_t SPIreadStream(const uint8_t* cmd, uint8_t cmdLen, uint8_t* data, size_t numBytes,
                        bool waitForGpio = true, bool verify = true);
  /// Asks the chip for its status and reports the result of the previous command.
  int16_t SPIcheckStream();

  void SPIreadRegisterBurst(uint32_t reg, size_t numBytes, uint8_t* inBytes);
  uint8_t SPIreadRegister(uint32_t reg);
  void SPIwriteRegisterBurst(uint32_t reg, const uint8_t* data, size_t numBytes);
  void SPIwriteRegister(uint32_t reg, uint8_t data);
  /// Bits msb..lsb of a register.
  int16_t SPIgetRegValue(uint32_t reg, uint8_t msb = 7, uint8_t lsb = 0);
  /// Read-modify-write of bits msb..lsb; writes only when they differ, then reads back for up to
  /// checkInterval ms until the written value shows.
  int16_t SPIsetRegValue(uint32_t reg, uint8_t value, uint8_t msb = 7, uint8_t lsb = 0,
                         uint8_t checkInterval = 2, uint8_t checkMask = 0xFF, bool force = false);

 private:
  bool waitWhileBusy();

  uint32_t csPin;
  uint32_t irqPin;
  uint32_t rstPin;
  uint32_t gpioPin;
};
