/*
 * Carries commands and register accesses to the radio chip over SPI. Stream and register calls all
 * end in SPItransferStream, which builds one frame, waits for the busy line, clocks the frame
 * under a single chip select and turns the returned status byte into an error code. Register
 * helpers build on that with a three-byte header, and SPIsetRegValue adds a read-modify-write with
 * read-back. init must run first, since it starts the bus and sets up chip select.
 */
#include "Module.h"

#include <cstring>

Module::Module(RadioLibHal* hal, uint32_t cs, uint32_t irq, uint32_t rst, uint32_t gpio)
    : hal(hal), csPin(cs), irqPin(irq), rstPin(rst), gpioPin(gpio) {}

void Module::init() {
  hal->init();
  hal->pinMode(csPin, hal->GpioModeOutput);
  // Chip select is active low, so high keeps the chip deselected until a transfer.
  hal->digitalWrite(csPin, hal->GpioLevelHigh);
}

void Module::term() { hal->term(); }

bool Module::waitWhileBusy() {
  // Without a busy line there is nothing to poll, and the chip counts as ready at once.
  if (gpioPin == RADIOLIB_NC) return true;
  RadioLibTime_t start = hal->millis();
  while (hal->digitalRead(gpioPin) == hal->GpioLevelHigh) {
    hal->yield();
    if (hal->millis() - start >= spiConfig.timeout) return false;
  }
  return true;
}

int16_t Module::SPItransferStream(const uint8_t* cmd, uint8_t cmdLen, bool write, const uint8_t* dataOut,
                                  uint8_t* dataIn, size_t numBytes, bool waitForGpio, bool parseStatus) {
  // A read clocks one status byte between the command and the data.
  size_t len = size_t(cmdLen) + numBytes + (write ? 0 : 1);
  // With a three-byte register header, a write can carry 261 data bytes and a read 260, as the
  // status byte takes one.
  if (len > RADIOLIB_STREAM_MAX_FRAME) return RADIOLIB_ERR_PACKET_TOO_LONG;
  // Zero filling gives a read defined bytes to send while the answer is clocked in.
  uint8_t out[RADIOLIB_STREAM_MAX_FRAME] = {};
  uint8_t in[RADIOLIB_STREAM_MAX_FRAME] = {};
  memcpy(out, cmd, cmdLen);
  if (write && numBytes > 0 && dataOut) memcpy(out + cmdLen, dataOut, numBytes);

  // A timeout here means nothing was sent; one after the transfer means the command did go out.
  if (waitForGpio && !waitWhileBusy()) return RADIOLIB_ERR_SPI_CMD_TIMEOUT;

  hal->spiBeginTransaction();
  hal->digitalWrite(csPin, hal->GpioLevelLow);
  hal->spiTransfer(out, len, in);
  hal->digitalWrite(csPin, hal->GpioLevelHigh);
  hal->spiEndTransaction();

  // Skips the bytes clocked in during the command and the status byte: after a three-byte header,
  // data starts at in[4].
  if (!write && numBytes > 0 && dataIn) memcpy(dataIn, in + cmdLen + 1, numBytes);

  if (waitForGpio) {
    // The chip raises BUSY within 600 ns of the end of a command.
    hal->delayMicroseconds(1);
    if (!waitWhileBusy()) return RADIOLIB_ERR_SPI_CMD_TIMEOUT;
  }
  // A bare opcode clocks in nothing worth reading.
  if (!parseStatus || len <= spiConfig.statusPos || !spiConfig.parseStatusCb) return RADIOLIB_ERR_NONE;
  return spiConfig.parseStatusCb(in[spiConfig.statusPos]);
}

int16_t Module::SPIwriteStream(uint16_t cmd, const uint8_t* data, size_t numBytes, bool waitForGpio,
                               bool verify) {
  uint8_t op = uint8_t(cmd);
  return SPIwriteStream(&op, 1, data, numBytes, waitForGpio, verify);
}

int16_t Module::SPIwriteStream(const uint8_t* cmd, uint8_t cmdLen, const uint8_t* data, size_t numBytes,
                               bool waitForGpio, bool verify) {
  return SPItransferStream(cmd, cmdLen, true, data, nullptr, numBytes, waitForGpio, verify);
}

int16_t Module::SPIreadStream(uint16_t cmd, uint8_t* data, size_t numBytes, bool waitForGpio, bool verify) {
  uint8_t op = uint8_t(cmd);
  return SPIreadStream(&op, 1, data, numBytes, waitForGpio, verify);
}

int16_t Module::SPIreadStream(const uint8_t* cmd, uint8_t cmdLen, uint8_t* data, size_t numBytes,
                              bool waitForGpio, bool verify) {
  // The status byte of this transfer is checked whatever verify says; verify only adds the
  // separate query afterwards.
  int16_t state = SPItransferStream(cmd, cmdLen, false, nullptr, data, numBytes, waitForGpio);
  RADIOLIB_ASSERT(state);
  return verify ? SPIcheckStream() : state;
}

int16_t Module::SPIcheckStream() {
  uint8_t status = 0;
  // The frame is three bytes long. With statusPos at 1, the verdict comes from the byte right
  // after the opcode, while the local variable takes the third byte and is dropped.
  return SPItransferStream(&spiConfig.cmdStatus, 1, false, nullptr, &status, 1, true);
}

void Module::SPIreadRegisterBurst(uint32_t reg, size_t numBytes, uint8_t* inBytes) {
  // Only the low 16 bits of the address are sent, high byte first.
  uint8_t cmd[3] = {spiConfig.cmdReadRegister, uint8_t(reg >> 8), uint8_t(reg)};
  SPItransferStream(cmd, 3, false, nullptr, inBytes, numBytes, true);
}

uint8_t Module::SPIreadRegister(uint32_t reg) {
  uint8_t value = 0;
  SPIreadRegisterBurst(reg, 1, &value);
  return value;
}

void Module::SPIwriteRegisterBurst(uint32_t reg, const uint8_t* data, size_t numBytes) {
  uint8_t cmd[3] = {spiConfig.cmdWriteRegister, uint8_t(reg >> 8), uint8_t(reg)};
  SPItransferStream(cmd, 3, true, data, nullptr, numBytes, true);
}

void Module::SPIwriteRegister(uint32_t reg, uint8_t data) { SPIwriteRegisterBurst(reg, &data, 1); }

// Bits 5..2 give 0x3F & 0x3FC = 0x3C.
static uint8_t bitMask(uint8_t msb, uint8_t lsb) { return uint8_t((0xFFu >> (7 - msb)) & (0xFFu << lsb)); }

int16_t Module::SPIgetRegValue(uint32_t reg, uint8_t msb, uint8_t lsb) {
  if (msb > 7 || lsb > msb) return RADIOLIB_ERR_INVALID_BIT_RANGE;
  // The field stays in its register position: 0xB6 read with bits 5..2 gives 0x34, not 0x0D.
  return int16_t(SPIreadRegister(reg) & bitMask(msb, lsb));
}

int16_t Module::SPIsetRegValue(uint32_t reg, uint8_t value, uint8_t msb, uint8_t lsb, uint8_t checkInterval,
                               uint8_t checkMask, bool force) {
  if (msb > 7 || lsb > msb) return RADIOLIB_ERR_INVALID_BIT_RANGE;
  uint8_t mask = bitMask(msb, lsb);
  uint8_t current = SPIreadRegister(reg);
  if ((current & mask) == (value & mask) && !force) return RADIOLIB_ERR_NONE;
  // value must already be in register position: current 0xB6 with value 0x08 in bits 5..2 gives
  // 0x82 | 0x08 = 0x8A.
  uint8_t wanted = uint8_t((current & ~mask) | (value & mask));
  SPIwriteRegister(reg, wanted);
  // Some registers take a moment to show a change; read back until it does or time runs out.
  RadioLibTime_t start = hal->micros();
  // The body runs before the time check, so even a checkInterval of 0 gets one read-back.
  do {
    if ((SPIreadRegister(reg) & checkMask) == (wanted & checkMask)) return RADIOLIB_ERR_NONE;
  } while (hal->micros() - start < RadioLibTime_t(checkInterval) * 1000u);
  return RADIOLIB_ERR_SPI_WRITE_FAILED;
}
