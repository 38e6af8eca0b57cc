/*
 * Drives the chip through Module's SPI calls: start-up, LoRa settings, sending, receiving, channel
 * scans and time on air. The modulation and packet setters store their value in a field and then
 * send the whole parameter set, because the chip takes each set as one command. Sending and
 * receiving take two steps: stageMode prepares the chip and records the mode, launchMode starts
 * it. The end shows as an IRQ flag on DIO1, after which finishTransmit or readData clears the
 * flags. begin has to succeed first, since it installs the SPI opcodes and selects the LoRa modem
 * that the setters check for.
 */
#include "SX126x.h"

#include <cmath>
#include <cstring>

namespace {

constexpr uint8_t CALIBRATE_ALL = 0x7F;
constexpr uint8_t FALLBACK_STDBY_RC = 0x20;
constexpr uint8_t SLEEP_START_WARM = 0x04;
constexpr uint8_t SLEEP_START_COLD = 0x00;
constexpr uint8_t RX_TX_RAMP_200_US = 0x04;
constexpr uint8_t CAD_ON_4_SYMB = 0x02;
constexpr uint8_t CAD_ON_8_SYMB = 0x03;
constexpr uint8_t CAD_GOTO_STDBY = 0x00;
constexpr uint8_t CAD_DET_MIN = 10;
// Added to the spreading factor to get the detection peak of a scan: SF9 gives 9 + 13 = 22.
constexpr uint8_t CAD_PEAK_OFFSET = 13;
// Chip codes, not kHz or a ratio. They equal what setBandwidth stores for 500 kHz and
// setCodingRate for 7.
constexpr uint8_t LORA_BW_500_0 = 0x06;
constexpr uint8_t LORA_CR_4_7 = 0x03;
/// Image calibration runs again when the frequency moves this far.
constexpr float CAL_IMG_FREQ_TRIG_MHZ = 20.0f;
/// A channel-activity scan never lasts more than a few symbols; this bounds a chip that never ends it.
constexpr RadioLibTime_t CAD_WAIT_LIMIT_MS = 5000;

// Writes the low 24 bits, most significant byte first, and drops anything above: 0x012345 becomes
// 01 23 45. The caller provides three bytes of room.
void put24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}

}  // namespace

// Fills an identity map: generic flag n of the base class is IRQ bit n of this chip, for bits 0 to
// 9.
SX126x::SX126x(Module* mod) : mod(mod) {
  for (unsigned bit = 0; bit < 10; bit++) irqMap[bit] = 1UL << bit;
}

int16_t SX126x::SPIparseStatus(uint8_t in) {
  // The command result sits in bits 1 to 3 of the status byte: 0x2A masks to 0x0A, a failed
  // command. The silent-line values 0xFF and 0x00 mask to 0x0E and 0x00, match no case and reach
  // the test below.
  switch (in & 0x0E) {
    case 0x06: return RADIOLIB_ERR_SPI_CMD_TIMEOUT;
    case 0x08: return RADIOLIB_ERR_SPI_CMD_INVALID;
    case 0x0A: return RADIOLIB_ERR_SPI_CMD_FAILED;
  }
  // A floating or silent MISO line reads all ones or all zeros.
  if (in == 0x00 || in == 0xFF) return RADIOLIB_ERR_CHIP_NOT_FOUND;
  return RADIOLIB_ERR_NONE;
}

// ---- start-up ----

int16_t SX126x::begin(uint8_t cr, uint8_t syncWord, uint16_t preambleLength, float tcxoVoltage,
                      bool useRegulatorLDO) {
  // Placeholders until the model's begin sets the real spreading factor and bandwidth.
  bandwidthKhz = 500.0f;
  bandwidth = LORA_BW_500_0;
  // Has to be set before modSetup, which derives the default scan peak from it.
  spreadingFactor = 9;
  codingRate = LORA_CR_4_7;
  ldrOptimize = 0;
  crcTypeLoRa = RADIOLIB_SX126X_LORA_CRC_ON;
  preambleLengthLoRa = preambleLength;
  tcxoDelay = 0;
  headerType = RADIOLIB_SX126X_LORA_HEADER_EXPLICIT;
  // Sent as the payload length outside a transmission. With explicit headers it is the upper
  // limit, so 0xFF lets through every length; an implicit-header reception can replace it in
  // stageMode.
  implicitLen = 0xFF;
  invertIQEnabled = RADIOLIB_SX126X_LORA_IQ_STANDARD;

  // Selects the LoRa packet type. The setters below ask the chip for that type and refuse to work
  // without it, so this step comes first.
  int16_t state = modSetup(tcxoVoltage, useRegulatorLDO, RADIOLIB_SX126X_PACKET_TYPE_LORA);
  RADIOLIB_ASSERT(state);
  state = setCodingRate(cr);
  RADIOLIB_ASSERT(state);
  state = setSyncWord(syncWord);
  RADIOLIB_ASSERT(state);
  state = setPreambleLength(preambleLength);
  RADIOLIB_ASSERT(state);
  state = setCurrentLimit(60.0f);
  RADIOLIB_ASSERT(state);
  state = setDio2AsRfSwitch(true);
  RADIOLIB_ASSERT(state);
  state = setCRC(2);
  RADIOLIB_ASSERT(state);
  return invertIQ(false);
}

// Brings the chip from reset to a calibrated state with its regulator chosen. A TCXO is switched
// on before calibration, because calibration needs a running oscillator.
int16_t SX126x::modSetup(float tcxoVoltage, bool useRegulatorLDO, uint8_t modem) {
  mod->init();
  mod->hal->pinMode(mod->getIrq(), mod->hal->GpioModeInput);
  mod->hal->pinMode(mod->getGpio(), mod->hal->GpioModeInput);
  // The opcodes and the status parser must be in place before findChip sends its first command.
  mod->spiConfig.cmdReadRegister = RADIOLIB_SX126X_CMD_READ_REGISTER;
  mod->spiConfig.cmdWriteRegister = RADIOLIB_SX126X_CMD_WRITE_REGISTER;
  mod->spiConfig.cmdStatus = RADIOLIB_SX126X_CMD_GET_STATUS;
  mod->spiConfig.statusPos = 1;
  mod->spiConfig.parseStatusCb = SPIparseStatus;

  if (!findChip(chipType)) return RADIOLIB_ERR_CHIP_NOT_FOUND;

  if (tcxoVoltage > 0.0f) {
    int16_t state = setTCXO(tcxoVoltage);
    RADIOLIB_ASSERT(state);
  }

  int16_t state = configureAndCalibrate(modem);
  if (state != RADIOLIB_ERR_NONE) {
    standby();
    uint16_t errors = getDeviceErrors();
    // A configured TCXO that never starts: fall back to the crystal and try once more.
    if (tcxoVoltage <= 0.0f || state != RADIOLIB_ERR_SPI_CMD_FAILED ||
        !(errors & RADIOLIB_SX126X_XOSC_START_ERR)) {
      // The retry is only for a TCXO that was asked for, a command that failed and an oscillator
      // start error together; in other cases the first error stands.
      return state;
    }
    // Passing 0 V resets the chip, which drops what the first attempt configured, so the whole of
    // configureAndCalibrate runs again.
    setTCXO(0.0f);
    state = configureAndCalibrate(modem);
    RADIOLIB_ASSERT(state);
  }
  // Chosen last, because the fallback above resets the chip and would lose an earlier choice.
  return useRegulatorLDO ? setRegulatorLDO() : setRegulatorDCDC();
}

// Resets the chip and compares the first six characters of its version string, up to ten times
// with 10 ms between tries. The result of reset is not used; the string alone decides. Each call
// therefore wipes the chip's configuration.
bool SX126x::findChip(const char* verStr) {
  for (int attempt = 0; attempt < 10; attempt++) {
    reset(true);
    char version[16] = {};
    mod->SPIreadRegisterBurst(RADIOLIB_SX126X_REG_VERSION_STRING, sizeof(version), (uint8_t*)version);
    if (strncmp(version, verStr, 6) == 0) return true;
    mod->hal->delay(10);
  }
  return false;
}

// Holds the settings that a reset loses, so that modSetup can repeat them after falling back to
// the crystal. It leaves old IRQ flags cleared and no flag routed to a DIO pin, and calibrates at
// the end.
int16_t SX126x::configureAndCalibrate(uint8_t modem) {
  int16_t state = setBufferBaseAddress();
  RADIOLIB_ASSERT(state);
  state = setPacketType(modem);
  RADIOLIB_ASSERT(state);
  state = setRxTxFallbackMode(FALLBACK_STDBY_RC);
  RADIOLIB_ASSERT(state);
  // Scan defaults written once; each scan sets its own.
  state = setCadParams(CAD_ON_8_SYMB, spreadingFactor + CAD_PEAK_OFFSET, CAD_DET_MIN, CAD_GOTO_STDBY, 0);
  RADIOLIB_ASSERT(state);
  state = clearIrqStatus();
  RADIOLIB_ASSERT(state);
  state = setDioIrqParams(RADIOLIB_SX126X_IRQ_NONE, RADIOLIB_SX126X_IRQ_NONE);
  RADIOLIB_ASSERT(state);
  return calibrateAll();
}

int16_t SX126x::calibrateAll() {
  uint8_t data = CALIBRATE_ALL;
  int16_t state = mod->SPIwriteStream(RADIOLIB_SX126X_CMD_CALIBRATE, &data, 1, true, false);
  RADIOLIB_ASSERT(state);
  // Calibrating all blocks takes about 3.5 ms.
  mod->hal->delay(5);
  // The fixed delay covers the usual duration; this wait covers a slower calibration. Only then is
  // the status asked for, so that it reflects the finished calibration.
  waitWhileBusy(mod->spiConfig.timeout);
  return mod->SPIcheckStream();
}

// Pulses the reset pin low for 1 ms. With verify it then asks for standby every 10 ms until the
// chip accepts, and gives up with the last error after about one second. Without verify it returns
// at once, while the chip may still be booting.
int16_t SX126x::reset(bool verify) {
  mod->hal->pinMode(mod->getRst(), mod->hal->GpioModeOutput);
  mod->hal->digitalWrite(mod->getRst(), mod->hal->GpioLevelLow);
  mod->hal->delay(1);
  mod->hal->digitalWrite(mod->getRst(), mod->hal->GpioLevelHigh);
  if (!verify) return RADIOLIB_ERR_NONE;

  // The chip refuses commands while it boots and calibrates; keep asking for standby.
  RadioLibTime_t start = mod->hal->millis();
  for (;;) {
    int16_t state = standby();
    if (state == RADIOLIB_ERR_NONE) return state;
    if (mod->hal->millis() - start >= 1000) return state;
    mod->hal->delay(10);
  }
}

// Polls the BUSY pin, which the chip holds high while it is occupied. Returns true as soon as the
// pin is low and false when timeoutMs has passed; yield lets other work run meanwhile.
bool SX126x::waitWhileBusy(RadioLibTime_t timeoutMs) {
  RadioLibTime_t start = mod->hal->millis();
  while (mod->hal->digitalRead(mod->getGpio()) == mod->hal->GpioLevelHigh) {
    if (mod->hal->millis() - start >= timeoutMs) return false;
    mod->hal->yield();
  }
  return true;
}

// ---- modes ----

int16_t SX126x::standby() { return standby(RADIOLIB_SX126X_STANDBY_RC, true); }

// With wakeup the call also works on a sleeping chip, which has to be woken before it can take the
// standby command.
int16_t SX126x::standby(uint8_t mode, bool wakeup) {
  if (wakeup) {
    // The falling chip select of a bare NOP wakes a sleeping chip; its reply means nothing.
    uint8_t nop = RADIOLIB_SX126X_CMD_NOP;
    mod->SPItransferStream(&nop, 1, true, nullptr, nullptr, 0, false);
  }
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_STANDBY, &mode, 1);
}

int16_t SX126x::sleep() { return sleep(true); }

// A warm start keeps the configuration in the chip; after a cold start it is gone and the chip has
// to be set up again. standby() wakes the chip in both cases.
int16_t SX126x::sleep(bool retainConfig) {
  uint8_t mode = retainConfig ? SLEEP_START_WARM : SLEEP_START_COLD;
  // BUSY stays high for the whole sleep, so nothing may wait for it.
  int16_t state = mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_SLEEP, &mode, 1, false, true);
  // The chip ignores SPI while it saves its context.
  mod->hal->delay(1);
  return state;
}

// The timeout counts steps of 15.625 us and is sent as 24 bits: one second is 64000 steps, bytes
// 00 FA 00.
int16_t SX126x::setRx(uint32_t timeout) {
  uint8_t data[3];
  put24(data, timeout);
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_RX, data, 3);
}

int16_t SX126x::setTx(uint32_t timeout) {
  uint8_t data[3];
  put24(data, timeout);
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_TX, data, 3);
}

int16_t SX126x::startReceive() {
  return PhysicalLayer::startReceive(RADIOLIB_SX126X_RX_TIMEOUT_INF, RADIOLIB_IRQ_RX_DEFAULT_FLAGS,
                                     RADIOLIB_IRQ_RX_DEFAULT_MASK, 0);
}

// Does everything that can be done before the radio starts, so that launchMode has only the start
// command left. A failing step returns at once and leaves stagedMode as it was.
int16_t SX126x::stageMode(RadioModeType_t mode, RadioModeConfig_t* cfg) {
  int16_t state = RADIOLIB_ERR_NONE;
  switch (mode) {
    case RADIOLIB_RADIO_MODE_RX: {
      // A copy, so that the caller's configuration is not changed when the timeout flag is added.
      uint32_t irqMask = cfg->receive.irqMask;
      // A finite reception also signals its end on DIO1.
      if (cfg->receive.timeout != RADIOLIB_SX126X_RX_TIMEOUT_INF) irqMask |= 1UL << RADIOLIB_IRQ_TIMEOUT;
      // Ends a reception that may still be running before its buffer and IRQ settings change.
      state = standby();
      RADIOLIB_ASSERT(state);
      // The first mask selects the flags the chip records, the second those that also raise DIO1.
      // A flag has to be in both to reach the pin.
      state = setDioIrqParams(uint16_t(getIrqMapped(cfg->receive.irqFlags)), uint16_t(getIrqMapped(irqMask)));
      RADIOLIB_ASSERT(state);
      state = setBufferBaseAddress();
      RADIOLIB_ASSERT(state);
      state = clearIrqStatus();
      RADIOLIB_ASSERT(state);
      // Without a header the receiver can't learn the length from the packet, so the caller's
      // length is used. A length of 0 keeps the previous one.
      if (headerType == RADIOLIB_SX126X_LORA_HEADER_IMPLICIT && cfg->receive.len > 0) {
        implicitLen = uint8_t(cfg->receive.len);
      }
      if (getPacketType() == RADIOLIB_SX126X_PACKET_TYPE_LORA) {
        // A transmission leaves its own payload length in the packet parameters; this puts the
        // receive length back.
        state = applyPacketParams(implicitLen);
        RADIOLIB_ASSERT(state);
      }
      // Kept for launchMode, which passes it to setRx.
      rxTimeout = cfg->receive.timeout;
      break;
    }
    case RADIOLIB_RADIO_MODE_TX: {
      // Checked before the length is narrowed to one byte below, where a larger value would wrap.
      if (cfg->transmit.len > RADIOLIB_SX126X_MAX_PACKET_LENGTH) return RADIOLIB_ERR_PACKET_TOO_LONG;
      if (getPacketType() != RADIOLIB_SX126X_PACKET_TYPE_LORA) return RADIOLIB_ERR_WRONG_MODEM;
      state = applyPacketParams(uint8_t(cfg->transmit.len));
      RADIOLIB_ASSERT(state);
      // Both flags are recorded, but only the end of the packet raises DIO1.
      state = setDioIrqParams(RADIOLIB_SX126X_IRQ_TX_DONE | RADIOLIB_SX126X_IRQ_TIMEOUT,
                              RADIOLIB_SX126X_IRQ_TX_DONE);
      RADIOLIB_ASSERT(state);
      state = setBufferBaseAddress();
      RADIOLIB_ASSERT(state);
      state = writeBuffer(cfg->transmit.data, uint8_t(cfg->transmit.len));
      RADIOLIB_ASSERT(state);
      // A flag left from an earlier operation would hold DIO1 high, and the end of this packet
      // would then give no rising edge.
      state = clearIrqStatus();
      RADIOLIB_ASSERT(state);
      // Depends on the current bandwidth, so it is renewed before each transmission rather than
      // once at start-up.
      state = fixSensitivity();
      RADIOLIB_ASSERT(state);
      break;
    }
    default: return RADIOLIB_ERR_UNSUPPORTED;
  }
  stagedMode = mode;
  return state;
}

int16_t SX126x::launchMode() {
  int16_t state;
  switch (stagedMode) {
    case RADIOLIB_RADIO_MODE_RX: state = setRx(rxTimeout); break;
    case RADIOLIB_RADIO_MODE_TX:
      // No time limit in the chip: it stays in transmit until the packet has been sent.
      state = setTx(RADIOLIB_SX126X_RX_TIMEOUT_NONE);
      RADIOLIB_ASSERT(state);
      // BUSY falls once the PA has ramped up and the packet is really on its way.
      if (!waitWhileBusy(mod->spiConfig.timeout)) state = RADIOLIB_ERR_SPI_CMD_TIMEOUT;
      break;
    default: state = RADIOLIB_ERR_UNSUPPORTED;
  }
  // The stage is used up: another launch without a new stageMode returns RADIOLIB_ERR_UNSUPPORTED.
  stagedMode = RADIOLIB_RADIO_MODE_NONE;
  return state;
}

// Clearing the flags lets DIO1 fall again, ready for the next rising edge. The returned state is
// that of the standby command.
int16_t SX126x::finishTransmit() {
  clearIrqStatus();
  return standby();
}

// ---- reception ----

int16_t SX126x::readData(uint8_t* data, size_t len) {
  // After a timed reception the first command reports the timeout; tell that apart from a fault.
  int16_t state = mod->SPIcheckStream();
  // Read before anything is cleared, since both the timeout test and the CRC test below need the
  // flags of this reception.
  uint16_t irq = getIrqStatus();
  if (state == RADIOLIB_ERR_SPI_CMD_TIMEOUT && (irq & RADIOLIB_SX126X_IRQ_TIMEOUT))
    return RADIOLIB_ERR_RX_TIMEOUT;
  RADIOLIB_ASSERT(state);

  // A header error without a valid header belongs to this packet, not to an earlier one.
  int16_t crcState = RADIOLIB_ERR_NONE;
  if ((irq & RADIOLIB_SX126X_IRQ_CRC_ERR) ||
      ((irq & RADIOLIB_SX126X_IRQ_HEADER_ERR) && !(irq & RADIOLIB_SX126X_IRQ_HEADER_VALID))) {
    crcState = RADIOLIB_ERR_CRC_MISMATCH;
  }

  uint8_t offset = 0;
  // Asking for the offset makes getPacketLength query the chip even with implicit headers, because
  // only the chip knows where the packet starts in its buffer.
  size_t length = getPacketLength(true, &offset);
  // len is the most to copy, and 0 means the whole packet: for 40 received bytes, len 16 copies 16
  // and len 0 copies 40. With 0 the buffer has to hold whatever arrived, up to 255 bytes.
  if (len != 0 && len < length) length = len;
  state = readBuffer(data, uint8_t(length), offset);
  RADIOLIB_ASSERT(state);
  // Runs for a damaged packet as well, so that its error flags are not taken for those of the next
  // one.
  state = clearIrqStatus();
  // Reported after the read so that the caller still has the bytes.
  RADIOLIB_ASSERT(crcState);
  return state;
}

size_t SX126x::getPacketLength(bool update) { return getPacketLength(update, nullptr); }

size_t SX126x::getPacketLength(bool update, uint8_t* offset) {
  (void)update;
  // With implicit headers the length was agreed beforehand, so no buffer query is needed unless
  // the caller wants the offset.
  if (getPacketType() == RADIOLIB_SX126X_PACKET_TYPE_LORA &&
      headerType == RADIOLIB_SX126X_LORA_HEADER_IMPLICIT && !offset) {
    return implicitLen;
  }
  // The chip answers with the payload length first and the start offset second.
  uint8_t status[2] = {0, 0};
  mod->SPIreadStream(RADIOLIB_SX126X_CMD_GET_RX_BUFFER_STATUS, status, 2, true, false);
  if (offset) *offset = status[1];
  return status[0];
}

float SX126x::getRSSI() { return getRSSI(true); }

// With packet true the value belongs to the last received packet; otherwise it is the level at
// this moment, which needs a running receiver.
float SX126x::getRSSI(bool packet) {
  if (packet) {
    uint8_t status[3] = {0, 0, 0};
    mod->SPIreadStream(RADIOLIB_SX126X_CMD_GET_PACKET_STATUS, status, 3, true, false);
    // The chip reports the level as a positive number in half-dB steps: 180 stands for -90 dBm.
    return -float(status[2]) / 2.0f;
  }
  uint8_t rssiRaw = 0;
  mod->SPIreadStream(RADIOLIB_SX126X_CMD_GET_RSSI_INST, &rssiRaw, 1, true, false);
  return -float(rssiRaw) / 2.0f;
}

float SX126x::getSNR() {
  // The error code comes back as a float, so callers have to tell it from a real ratio.
  if (getPacketType() != RADIOLIB_SX126X_PACKET_TYPE_LORA) return RADIOLIB_ERR_WRONG_MODEM;
  uint8_t status[3] = {0, 0, 0};
  mod->SPIreadStream(RADIOLIB_SX126X_CMD_GET_PACKET_STATUS, status, 3, true, false);
  // The byte is signed, in quarter-dB steps: 0xEC is -20, which gives -5 dB. Without the int8_t
  // cast it would read as +59.
  return float(int8_t(status[1])) / 4.0f;
}

// ---- channel activity and randomness ----

int16_t SX126x::scanChannel() {
  if (getPacketType() != RADIOLIB_SX126X_PACKET_TYPE_LORA) return RADIOLIB_ERR_WRONG_MODEM;
  int16_t state = standby();
  RADIOLIB_ASSERT(state);
  const uint16_t cadIrqs = RADIOLIB_SX126X_IRQ_CAD_DETECTED | RADIOLIB_SX126X_IRQ_CAD_DONE;
  // Both flags go to DIO1, so the pin rises whether or not a signal was found.
  state = setDioIrqParams(cadIrqs, cadIrqs);
  RADIOLIB_ASSERT(state);
  state = clearIrqStatus();
  RADIOLIB_ASSERT(state);
  // The scan covers 4 symbols and the chip returns to standby by itself afterwards.
  state = setCad(CAD_ON_4_SYMB, spreadingFactor + CAD_PEAK_OFFSET, CAD_DET_MIN, CAD_GOTO_STDBY, 0);
  RADIOLIB_ASSERT(state);

  RadioLibTime_t start = mod->hal->millis();
  // Blocks the caller until DIO1 rises; yield runs on each pass.
  while (mod->hal->digitalRead(mod->getIrq()) != mod->hal->GpioLevelHigh) {
    if (mod->hal->millis() - start >= CAD_WAIT_LIMIT_MS) return RADIOLIB_ERR_SPI_CMD_TIMEOUT;
    mod->hal->yield();
  }

  if (getPacketType() != RADIOLIB_SX126X_PACKET_TYPE_LORA) return RADIOLIB_ERR_WRONG_MODEM;
  uint16_t irq = getIrqStatus();
  // Tested before the done flag, because a scan that detects something also ends with done set.
  if (irq & RADIOLIB_SX126X_IRQ_CAD_DETECTED) return RADIOLIB_LORA_DETECTED;
  if (irq & RADIOLIB_SX126X_IRQ_CAD_DONE) return RADIOLIB_CHANNEL_FREE;
  return RADIOLIB_ERR_UNKNOWN;
}

// Writes the scan parameters first, then starts the scan with a command that carries no data. It
// returns without waiting for the result.
int16_t SX126x::setCad(uint8_t symbolNum, uint8_t detPeak, uint8_t detMin, uint8_t exitMode,
                       uint32_t timeout) {
  int16_t state = setCadParams(symbolNum, detPeak, detMin, exitMode, timeout);
  RADIOLIB_ASSERT(state);
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_CAD, nullptr, 0);
}

int16_t SX126x::setCadParams(uint8_t symbolNum, uint8_t detPeak, uint8_t detMin, uint8_t exitMode,
                             uint32_t timeout) {
  // Four single bytes, then the 24-bit timeout that put24 writes into the last three.
  uint8_t data[7] = {symbolNum, detPeak, detMin, exitMode, 0, 0, 0};
  put24(data + 4, timeout);
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_CAD_PARAMS, data, 7);
}

uint8_t SX126x::randomByte() {
  // The random-number register follows the wide-band noise of the receiver with the LNA and
  // mixer in their RNG setting.
  mod->SPIsetRegValue(RADIOLIB_SX126X_REG_ANA_LNA, 0x00, 0, 0);
  mod->SPIsetRegValue(RADIOLIB_SX126X_REG_ANA_MIXER, 0x00, 0, 0);
  // Receives without a time limit, so noise keeps feeding the register during all eight reads; a
  // reception already in progress is disturbed.
  setRx(RADIOLIB_SX126X_RX_TIMEOUT_INF);
  mod->hal->delay(10);
  uint8_t value = 0;
  for (uint8_t i = 0; i < 8; i++) {
    uint8_t sample = 0;
    readRegister(RADIOLIB_SX126X_REG_RANDOM_NUMBER_0, &sample, 1);
    // Each sample gives only its lowest bit, the first one landing in bit 0: low bits 1, 0, 1
    // followed by zeros make 0x05.
    value |= uint8_t((sample & 0x01) << i);
  }
  standby();
  // Puts bit 0 of both registers back to 1 once the receiver has stopped, as normal reception
  // expects.
  mod->SPIsetRegValue(RADIOLIB_SX126X_REG_ANA_LNA, 0x01, 0, 0);
  mod->SPIsetRegValue(RADIOLIB_SX126X_REG_ANA_MIXER, 0x01, 0, 0);
  return value;
}

// ---- time on air ----

RadioLibTime_t SX126x::getTimeOnAir(size_t len) {
  if (getPacketType() != RADIOLIB_SX126X_PACKET_TYPE_LORA) return 0;
  // In integer microseconds; the fractional preamble constants are kept times four.
  uint32_t symbolLength_us = uint32_t(float(uint32_t(10000) << spreadingFactor) / (bandwidthKhz * 10.0f));
  // The fixed 4.25 symbols after the preamble, times four; SF5 and SF6 have 6.25, hence 25.
  uint32_t sfCoeff1_x4 = 17;
  int32_t sfCoeff2 = 8;
  if (spreadingFactor == 5 || spreadingFactor == 6) {
    sfCoeff1_x4 = 25;
    sfCoeff2 = 0;
  }
  // Payload bits carried per block of symbols. Low data rate optimization gives up two bits of
  // each symbol: at SF12 the divisor is 40 instead of 48.
  int32_t sfDivisor = 4 * (ldrOptimize ? spreadingFactor - 2 : spreadingFactor);
  int32_t headerBits = headerType == RADIOLIB_SX126X_LORA_HEADER_EXPLICIT ? 20 : 0;
  // Example: 10 bytes at SF9 with CRC and explicit header give 80 + 16 - 36 + 8 + 20 = 88 bits
  // beyond the first block.
  int32_t bitCount =
      int32_t(8 * len) + int32_t(crcTypeLoRa) * 16 - 4 * int32_t(spreadingFactor) + sfCoeff2 + headerBits;
  // Short payloads at high spreading factors fit in the first block; a negative count would
  // shorten the result.
  if (bitCount < 0) bitCount = 0;
  // Rounds up, as a block is always sent whole: 88 bits with a divisor of 36 need 3 blocks.
  uint32_t blocks = uint32_t((bitCount + sfDivisor - 1) / sfDivisor);
  // The 8 is the first block. Continuing the example with preamble 8 and codingRate 3: (8 + 8) * 4
  // + 17 + 3 * 7 * 4 = 165 quarter symbols.
  uint32_t nSymbol_x4 = (uint32_t(preambleLengthLoRa) + 8) * 4 + sfCoeff1_x4 + blocks * (codingRate + 4) * 4;
  // Widened to 64 bits because the product can exceed 32. The example at 125 kHz has symbols of
  // 4096 us, so 4096 * 165 / 4 = 168960 us.
  return RadioLibTime_t((uint64_t(symbolLength_us) * nSymbol_x4) / 4);
}

// ---- settings ----

int16_t SX126x::setFrequency(float freq) {
  // freqMHz is the last frequency set: a move from 868 to 869 MHz skips the calibration, one from
  // 868 to 434 MHz runs it.
  if (std::fabs(freq - freqMHz) >= CAL_IMG_FREQ_TRIG_MHZ) {
    int16_t state = calibrateImage(freq);
    RADIOLIB_ASSERT(state);
  }
  return setFrequencyRaw(freq);
}

int16_t SX126x::setFrequencyRaw(float freq) {
  // Computed in single precision, as the reference word for 869.618 MHz (0x3659E340) expects.
  uint32_t frf = uint32_t((freq * float(uint32_t(1) << 25)) / 32.0f);
  uint8_t data[4] = {uint8_t(frf >> 24), uint8_t(frf >> 16), uint8_t(frf >> 8), uint8_t(frf)};
  int16_t state = mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_RF_FREQUENCY, data, 4);
  RADIOLIB_ASSERT(state);
  // Updated only after the chip took the command, so the next distance check starts from the
  // frequency really in use.
  freqMHz = freq;
  return state;
}

int16_t SX126x::calibrateImage(float freq) {
  // Limits in whole MHz, both inclusive, with the two bytes the calibration command takes for that
  // band.
  struct Band {
    int lo, hi;
    uint8_t f1, f2;
  };
  static const Band bands[] = {
      {902, 928, 0xE1, 0xE9}, {863, 870, 0xD7, 0xDB}, {779, 787, 0xC1, 0xC5},
      {470, 510, 0x75, 0x81}, {430, 440, 0x6B, 0x6F},
  };
  uint8_t data[2];
  int whole = int(freq);
  const Band* band = nullptr;
  for (const Band& b : bands) {
    // The fraction was cut off, so 869.618 MHz counts as 869 and falls in the 863 to 870 band.
    if (whole >= b.lo && whole <= b.hi) band = &b;
  }
  if (band) {
    data[0] = band->f1;
    data[1] = band->f2;
  } else {
    // Outside the listed bands: a window of 4 MHz steps around the frequency, odd at both ends.
    int f1 = int(std::floor((freq - 5.0f) / 4.0f));
    int f2 = int(std::ceil((freq + 5.0f) / 4.0f));
    // Evens move outward, so the window never shrinks: 600 MHz gives 148 and 152, which become 147
    // and 153.
    if (f1 % 2 == 0) f1 -= 1;
    if (f2 % 2 == 0) f2 += 1;
    data[0] = uint8_t(f1);
    data[1] = uint8_t(f2);
  }
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_CALIBRATE_IMAGE, data, 2);
}

int16_t SX126x::setBandwidth(float bw) {
  if (getPacketType() != RADIOLIB_SX126X_PACKET_TYPE_LORA) return RADIOLIB_ERR_WRONG_MODEM;
  // The upper limit also keeps half the bandwidth within the uint8_t of the switch; NaN fails the
  // test.
  if (!(bw >= 0.0f && bw <= 510.0f)) return RADIOLIB_ERR_INVALID_BANDWIDTH;
  // Matched on half the bandwidth, truncated, so that 7.8 and 7.81 both select 7.81 kHz.
  uint8_t code;
  switch (uint8_t(bw / 2.0f + 0.01f)) {
    case 3: code = 0x00; break;
    case 5: code = 0x08; break;
    case 7: code = 0x01; break;
    case 10: code = 0x09; break;
    case 15: code = 0x02; break;
    case 20: code = 0x0A; break;
    case 31: code = 0x03; break;
    case 62: code = 0x04; break;
    case 125: code = 0x05; break;
    case 250: code = 0x06; break;
    default: return RADIOLIB_ERR_INVALID_BANDWIDTH;
  }
  // Two forms of the same setting: the code goes to the chip, the kHz value serves the symbol-time
  // calculations.
  bandwidth = code;
  bandwidthKhz = bw;
  return applyModulationParams();
}

int16_t SX126x::setSpreadingFactor(uint8_t sf) {
  if (getPacketType() != RADIOLIB_SX126X_PACKET_TYPE_LORA) return RADIOLIB_ERR_WRONG_MODEM;
  if (sf < 5 || sf > 12) return RADIOLIB_ERR_INVALID_SPREADING_FACTOR;
  spreadingFactor = sf;
  return applyModulationParams();
}

int16_t SX126x::setCodingRate(uint8_t cr, bool longInterleave) {
  if (getPacketType() != RADIOLIB_SX126X_PACKET_TYPE_LORA) return RADIOLIB_ERR_WRONG_MODEM;
  if (cr < 4 || cr > 8) return RADIOLIB_ERR_INVALID_CODING_RATE;
  // Long-interleaved rates (4/5, 4/6, 4/8) use codes 5 to 7; 4/7 has none.
  if (longInterleave) {
    // Indexed by cr - 4; the zeros stand at 4 and 7, which the next line refuses.
    static const uint8_t codes[] = {0, 0x05, 0x06, 0, 0x07};
    if (cr == 4 || cr == 7) return RADIOLIB_ERR_INVALID_CODING_RATE;
    codingRate = codes[cr - 4];
  } else {
    // The denominator becomes the chip code: 5 gives 1 and 8 gives 4. getTimeOnAir adds the 4
    // again.
    codingRate = cr - 4;
  }
  return applyModulationParams();
}

int16_t SX126x::applyModulationParams() {
  // With ldroAuto off, ldrOptimize keeps the value it has.
  if (ldroAuto) {
    float symbolMs = float(uint32_t(1) << spreadingFactor) / bandwidthKhz;
    // Switched on from 16 ms per symbol: SF11 at 125 kHz lasts 2048 / 125 = 16.384 ms and gets it,
    // SF10 with 8.192 ms does not. It is worked out anew whenever spreading factor, bandwidth or
    // coding rate changes.
    ldrOptimize = symbolMs >= 16.0f ? 1 : 0;
  }
  return setModulationParams(spreadingFactor, bandwidth, codingRate, ldrOptimize);
}

int16_t SX126x::setModulationParams(uint8_t sf, uint8_t bw, uint8_t cr, uint8_t ldro) {
  uint8_t data[4] = {sf, bw, cr, ldro};
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_MODULATION_PARAMS, data, 4);
}

int16_t SX126x::setSyncWord(uint8_t syncWord, uint8_t controlBits) {
  if (getPacketType() != RADIOLIB_SX126X_PACKET_TYPE_LORA) return RADIOLIB_ERR_WRONG_MODEM;
  // Spreads the two nibbles of the sync word over the high nibbles of two bytes and fills the low
  // ones from controlBits: 0x12 with 0x44 becomes 0x14 0x24.
  uint8_t data[2] = {uint8_t((syncWord & 0xF0) | ((controlBits & 0xF0) >> 4)),
                     uint8_t(((syncWord & 0x0F) << 4) | (controlBits & 0x0F))};
  return writeRegister(RADIOLIB_SX126X_REG_LORA_SYNC_WORD_MSB, data, 2);
}

int16_t SX126x::setPreambleLength(size_t len) {
  if (getPacketType() != RADIOLIB_SX126X_PACKET_TYPE_LORA) return RADIOLIB_ERR_WRONG_MODEM;
  // The chip takes a 16-bit symbol count; a larger value is refused, not cut off.
  if (len > 0xFFFF) return RADIOLIB_ERR_INVALID_PREAMBLE_LENGTH;
  preambleLengthLoRa = uint16_t(len);
  return applyPacketParams(implicitLen);
}

int16_t SX126x::setCRC(uint8_t len, uint16_t initial, uint16_t polynomial, bool inverted) {
  // LoRa has a fixed CRC; only on or off can be chosen.
  (void)initial;
  (void)polynomial;
  (void)inverted;
  if (getPacketType() != RADIOLIB_SX126X_PACKET_TYPE_LORA) return RADIOLIB_ERR_WRONG_MODEM;
  crcTypeLoRa = len > 0 ? RADIOLIB_SX126X_LORA_CRC_ON : RADIOLIB_SX126X_LORA_CRC_OFF;
  return applyPacketParams(implicitLen);
}

int16_t SX126x::invertIQ(bool enable) {
  if (getPacketType() != RADIOLIB_SX126X_PACKET_TYPE_LORA) return RADIOLIB_ERR_WRONG_MODEM;
  invertIQEnabled = enable ? RADIOLIB_SX126X_LORA_IQ_INVERTED : RADIOLIB_SX126X_LORA_IQ_STANDARD;
  return applyPacketParams(implicitLen);
}

int16_t SX126x::applyPacketParams(uint8_t payloadLen) {
  return setPacketParams(preambleLengthLoRa, crcTypeLoRa, payloadLen, headerType, invertIQEnabled);
}

int16_t SX126x::setPacketParams(uint16_t preambleLen, uint8_t crcType, uint8_t payloadLen, uint8_t hdrType,
                                uint8_t iq) {
  // The polarity register has to agree with the IQ byte sent below, so it is adjusted with every
  // parameter set.
  int16_t state = fixInvertedIQ(iq);
  RADIOLIB_ASSERT(state);
  // The byte order is the chip's and differs from the argument order: header type and payload
  // length come before the CRC type.
  uint8_t data[6] = {uint8_t(preambleLen >> 8), uint8_t(preambleLen), hdrType, payloadLen, crcType, iq};
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_PACKET_PARAMS, data, 6);
}

int16_t SX126x::fixInvertedIQ(uint8_t iqConfig) {
  // The IQ polarity register needs bit 2 set for standard IQ and cleared for inverted IQ.
  uint8_t value = 0;
  int16_t state = readRegister(RADIOLIB_SX126X_REG_IQ_CONFIG, &value, 1);
  RADIOLIB_ASSERT(state);
  if (iqConfig == RADIOLIB_SX126X_LORA_IQ_INVERTED) {
    value &= ~0x04;
  } else {
    // Only bit 2 changes; the rest of the register goes back as it was read.
    value |= 0x04;
  }
  return writeRegister(RADIOLIB_SX126X_REG_IQ_CONFIG, &value, 1);
}

int16_t SX126x::fixSensitivity() {
  // Bit 2 of the modulation register must be cleared for 500 kHz LoRa only.
  uint8_t value = 0;
  int16_t state = readRegister(RADIOLIB_SX126X_REG_SENSITIVITY_CONFIG, &value, 1);
  RADIOLIB_ASSERT(state);
  if (getPacketType() == RADIOLIB_SX126X_PACKET_TYPE_LORA && std::fabs(bandwidthKhz - 500.0f) <= 0.001f) {
    value &= ~0x04;
  } else {
    value |= 0x04;
  }
  return writeRegister(RADIOLIB_SX126X_REG_SENSITIVITY_CONFIG, &value, 1);
}

int16_t SX126x::fixPaClamping(bool enable) {
  // The PA clamp must be fully set after every power-on on the high-power PA.
  uint8_t value = 0;
  int16_t state = readRegister(RADIOLIB_SX126X_REG_TX_CLAMP_CONFIG, &value, 1);
  RADIOLIB_ASSERT(state);
  // Enabling sets bits 1 to 4. Disabling leaves only bit 3 of these four set and keeps the bits
  // outside them.
  value = enable ? (value | 0x1E) : uint8_t((value & ~0x1E) | 0x08);
  return writeRegister(RADIOLIB_SX126X_REG_TX_CLAMP_CONFIG, &value, 1);
}

int16_t SX126x::setCurrentLimit(float currentLimit) {
  if (!(currentLimit >= 0.0f && currentLimit <= 140.0f)) return RADIOLIB_ERR_INVALID_CURRENT_LIMIT;
  // Steps of 2.5 mA, rounded down: 60 mA gives 24 and the maximum of 140 mA gives 56.
  uint8_t raw = uint8_t(currentLimit / 2.5f);
  return writeRegister(RADIOLIB_SX126X_REG_OCP_CONFIGURATION, &raw, 1);
}

int16_t SX126x::setDio2AsRfSwitch(bool enable) {
  uint8_t data = enable ? 0x01 : 0x00;
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_DIO2_AS_RF_SWITCH_CTRL, &data, 1);
}

int16_t SX126x::setTCXO(float voltage, uint32_t delay) {
  standby();
  // A start error recorded before the TCXO had power is dropped, so that a later check sees only
  // new ones.
  if (getDeviceErrors() & RADIOLIB_SX126X_XOSC_START_ERR) clearDeviceErrors();
  // 0 V turns the TCXO off, which only a reset undoes.
  if (std::fabs(voltage) <= 0.001f) return reset(true);

  static const float volts[] = {1.6f, 1.7f, 1.8f, 2.2f, 2.4f, 2.7f, 3.0f, 3.3f};
  int code = -1;
  for (int i = 0; i < 8; i++) {
    // The index in the table is the chip's voltage code, so the order of the entries matters. The
    // tolerance absorbs float rounding; a voltage between entries is refused.
    if (std::fabs(voltage - volts[i]) <= 0.001f) code = i;
  }
  if (code < 0) return RADIOLIB_ERR_INVALID_TCXO_VOLTAGE;
  uint8_t data[4] = {uint8_t(code), 0, 0, 0};
  // The start-up time goes from microseconds to steps of 15.625 us: 5000 us is 320 steps, bytes 00
  // 01 40.
  put24(data + 1, uint32_t(float(delay) / 15.625f));
  tcxoDelay = delay;
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_DIO3_AS_TCXO_CTRL, data, 4);
}

int16_t SX126x::setRegulatorLDO() {
  uint8_t mode = 0x00;
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_REGULATOR_MODE, &mode, 1);
}

int16_t SX126x::setRegulatorDCDC() {
  uint8_t mode = 0x01;
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_REGULATOR_MODE, &mode, 1);
}

// Without persist the gain holds until the next sleep or reset.
int16_t SX126x::setRxBoostedGainMode(bool rxbgm, bool persist) {
  uint8_t gain = rxbgm ? RADIOLIB_SX126X_RX_GAIN_BOOSTED : RADIOLIB_SX126X_RX_GAIN_POWER_SAVING;
  int16_t state = writeRegister(RADIOLIB_SX126X_REG_RX_GAIN, &gain, 1);
  RADIOLIB_ASSERT(state);
  if (!persist) return state;
  // Keep the gain through warm sleep: one entry in the retention list.
  uint8_t retention[3] = {0x01, uint8_t(RADIOLIB_SX126X_REG_RX_GAIN >> 8),
                          uint8_t(RADIOLIB_SX126X_REG_RX_GAIN)};
  return writeRegister(RADIOLIB_SX126X_REG_RETENTION_LIST_BASE, retention, 3);
}

int16_t SX126x::setTxParams(int8_t power, uint8_t rampTime) {
  // The cast keeps the two's complement bits: -5 is sent as 0xFB.
  uint8_t data[2] = {uint8_t(power), rampTime};
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_TX_PARAMS, data, 2);
}

int16_t SX126x::setPaConfig(uint8_t paDutyCycle, uint8_t hpMax, uint8_t deviceSel, uint8_t paLut) {
  uint8_t data[4] = {paDutyCycle, hpMax, deviceSel, paLut};
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_PA_CONFIG, data, 4);
}

int16_t SX126x::setPacketType(uint8_t type) {
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_PACKET_TYPE, &type, 1);
}

uint8_t SX126x::getPacketType() {
  // Starts from a value that is not the LoRa type, so a read that stores nothing makes the
  // callers' modem checks fail.
  uint8_t type = 0xFF;
  mod->SPIreadStream(RADIOLIB_SX126X_CMD_GET_PACKET_TYPE, &type, 1, true, false);
  return type;
}

int16_t SX126x::setRxTxFallbackMode(uint8_t mode) {
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_RX_TX_FALLBACK_MODE, &mode, 1);
}

int16_t SX126x::setBufferBaseAddress(uint8_t txBaseAddress, uint8_t rxBaseAddress) {
  uint8_t data[2] = {txBaseAddress, rxBaseAddress};
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_BUFFER_BASE_ADDRESS, data, 2);
}

int16_t SX126x::setDioIrqParams(uint16_t irqMask, uint16_t dio1Mask, uint16_t dio2Mask, uint16_t dio3Mask) {
  // Four 16-bit masks, high byte first: the flags to record, then those that drive DIO1, DIO2 and
  // DIO3.
  uint8_t data[8] = {uint8_t(irqMask >> 8),  uint8_t(irqMask),  uint8_t(dio1Mask >> 8), uint8_t(dio1Mask),
                     uint8_t(dio2Mask >> 8), uint8_t(dio2Mask), uint8_t(dio3Mask >> 8), uint8_t(dio3Mask)};
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_SET_DIO_IRQ_PARAMS, data, 8);
}

uint16_t SX126x::getIrqStatus() {
  uint8_t data[2] = {0, 0};
  mod->SPIreadStream(RADIOLIB_SX126X_CMD_GET_IRQ_STATUS, data, 2, true, false);
  // High byte first. The bytes start at zero, so a read that stores nothing shows as no flags.
  return uint16_t((data[0] << 8) | data[1]);
}

int16_t SX126x::clearIrqStatus(uint16_t clearIrqParams) {
  // Each set bit clears that flag; the others stay.
  uint8_t data[2] = {uint8_t(clearIrqParams >> 8), uint8_t(clearIrqParams)};
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_CLEAR_IRQ_STATUS, data, 2);
}

uint32_t SX126x::getIrqFlags() { return getIrqStatus(); }

int16_t SX126x::clearIrqFlags(uint32_t irq) { return clearIrqStatus(uint16_t(irq)); }

void SX126x::setPacketReceivedAction(void (*func)(void)) {
  // func runs in interrupt context on a rising DIO1. The pin is shared, so the end of a
  // transmission calls it too while it is attached.
  mod->hal->attachInterrupt(mod->hal->pinToInterrupt(mod->getIrq()), func, mod->hal->GpioInterruptRising);
}

void SX126x::clearPacketReceivedAction() {
  mod->hal->detachInterrupt(mod->hal->pinToInterrupt(mod->getIrq()));
}

uint16_t SX126x::getDeviceErrors() {
  uint8_t data[2] = {0, 0};
  mod->SPIreadStream(RADIOLIB_SX126X_CMD_GET_DEVICE_ERRORS, data, 2, true, false);
  return uint16_t((data[0] << 8) | data[1]);
}

int16_t SX126x::clearDeviceErrors() {
  uint8_t data[2] = {0, 0};
  return mod->SPIwriteStream(RADIOLIB_SX126X_CMD_CLEAR_DEVICE_ERRORS, data, 2);
}

int16_t SX126x::readRegister(uint16_t addr, uint8_t* data, uint8_t numBytes) {
  // The register address follows the opcode with its high byte first, here and in writeRegister.
  uint8_t cmd[3] = {RADIOLIB_SX126X_CMD_READ_REGISTER, uint8_t(addr >> 8), uint8_t(addr)};
  return mod->SPIreadStream(cmd, 3, data, numBytes, true, true);
}

int16_t SX126x::writeRegister(uint16_t addr, const uint8_t* data, uint8_t numBytes) {
  uint8_t cmd[3] = {RADIOLIB_SX126X_CMD_WRITE_REGISTER, uint8_t(addr >> 8), uint8_t(addr)};
  return mod->SPIwriteStream(cmd, 3, data, numBytes, true, true);
}

int16_t SX126x::writeBuffer(const uint8_t* data, uint8_t numBytes, uint8_t offset) {
  // offset is a position in the chip's data buffer and has to match the transmit base address,
  // from which the chip sends.
  uint8_t cmd[2] = {RADIOLIB_SX126X_CMD_WRITE_BUFFER, offset};
  return mod->SPIwriteStream(cmd, 2, data, numBytes, true, true);
}

int16_t SX126x::readBuffer(uint8_t* data, uint8_t numBytes, uint8_t offset) {
  // offset is where the packet starts, as getPacketLength reports it.
  uint8_t cmd[2] = {RADIOLIB_SX126X_CMD_READ_BUFFER, offset};
  return mod->SPIreadStream(cmd, 2, data, numBytes, true, false);
}
