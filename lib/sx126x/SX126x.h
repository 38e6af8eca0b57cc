/*
 * Declares the driver class for the radio, with the opcodes, register addresses and flag bits it
 * exchanges over SPI. Public setters take everyday units such as MHz and kHz, while the protected
 * commands take the chip's own codes. The chip receives its modulation settings as one group and
 * its packet settings as another, so the fields remember the values and the two apply methods can
 * send a whole group when one member changes. Sending and receiving are split into stageMode and
 * then launchMode, with the object holding what passes between them.
 */
#pragma once
// Semtech SX126x family over its SPI command set (LoRa modem).
#include "Module.h"
#include "PhysicalLayer.h"
#include "TypeDef.h"

// Opcodes.
constexpr uint8_t RADIOLIB_SX126X_CMD_NOP = 0x00;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_SLEEP = 0x84;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_STANDBY = 0x80;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_TX = 0x83;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_RX = 0x82;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_CAD = 0xC5;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_REGULATOR_MODE = 0x96;
constexpr uint8_t RADIOLIB_SX126X_CMD_CALIBRATE = 0x89;
constexpr uint8_t RADIOLIB_SX126X_CMD_CALIBRATE_IMAGE = 0x98;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_PA_CONFIG = 0x95;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_RX_TX_FALLBACK_MODE = 0x93;
constexpr uint8_t RADIOLIB_SX126X_CMD_WRITE_REGISTER = 0x0D;
constexpr uint8_t RADIOLIB_SX126X_CMD_READ_REGISTER = 0x1D;
constexpr uint8_t RADIOLIB_SX126X_CMD_WRITE_BUFFER = 0x0E;
constexpr uint8_t RADIOLIB_SX126X_CMD_READ_BUFFER = 0x1E;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_DIO_IRQ_PARAMS = 0x08;
constexpr uint8_t RADIOLIB_SX126X_CMD_GET_IRQ_STATUS = 0x12;
constexpr uint8_t RADIOLIB_SX126X_CMD_CLEAR_IRQ_STATUS = 0x02;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_DIO2_AS_RF_SWITCH_CTRL = 0x9D;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_DIO3_AS_TCXO_CTRL = 0x97;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_RF_FREQUENCY = 0x86;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_PACKET_TYPE = 0x8A;
constexpr uint8_t RADIOLIB_SX126X_CMD_GET_PACKET_TYPE = 0x11;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_TX_PARAMS = 0x8E;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_MODULATION_PARAMS = 0x8B;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_PACKET_PARAMS = 0x8C;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_CAD_PARAMS = 0x88;
constexpr uint8_t RADIOLIB_SX126X_CMD_SET_BUFFER_BASE_ADDRESS = 0x8F;
constexpr uint8_t RADIOLIB_SX126X_CMD_GET_STATUS = 0xC0;
constexpr uint8_t RADIOLIB_SX126X_CMD_GET_RSSI_INST = 0x15;
constexpr uint8_t RADIOLIB_SX126X_CMD_GET_RX_BUFFER_STATUS = 0x13;
constexpr uint8_t RADIOLIB_SX126X_CMD_GET_PACKET_STATUS = 0x14;
constexpr uint8_t RADIOLIB_SX126X_CMD_GET_DEVICE_ERRORS = 0x17;
constexpr uint8_t RADIOLIB_SX126X_CMD_CLEAR_DEVICE_ERRORS = 0x07;

// Registers.
constexpr uint16_t RADIOLIB_SX126X_REG_RETENTION_LIST_BASE = 0x029F;
constexpr uint16_t RADIOLIB_SX126X_REG_VERSION_STRING = 0x0320;
constexpr uint16_t RADIOLIB_SX126X_REG_IQ_CONFIG = 0x0736;
constexpr uint16_t RADIOLIB_SX126X_REG_LORA_SYNC_WORD_MSB = 0x0740;
constexpr uint16_t RADIOLIB_SX126X_REG_RANDOM_NUMBER_0 = 0x0819;
constexpr uint16_t RADIOLIB_SX126X_REG_SENSITIVITY_CONFIG = 0x0889;
constexpr uint16_t RADIOLIB_SX126X_REG_RX_GAIN = 0x08AC;
constexpr uint16_t RADIOLIB_SX126X_REG_TX_CLAMP_CONFIG = 0x08D8;
constexpr uint16_t RADIOLIB_SX126X_REG_ANA_LNA = 0x08E2;
constexpr uint16_t RADIOLIB_SX126X_REG_ANA_MIXER = 0x08E5;
constexpr uint16_t RADIOLIB_SX126X_REG_OCP_CONFIGURATION = 0x08E7;

// Chip interrupt bits.
constexpr uint16_t RADIOLIB_SX126X_IRQ_TX_DONE = 0x0001;
// Bits 0 to 9 stand in the same order as the generic flag numbers in TypeDef.h, so generic flag n
// is 1 << n here: RX_DONE is number 1 and gives 0x0002, TIMEOUT is number 9 and gives 0x0200. The
// hop bit has no generic number.
constexpr uint16_t RADIOLIB_SX126X_IRQ_RX_DONE = 0x0002;
constexpr uint16_t RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED = 0x0004;
constexpr uint16_t RADIOLIB_SX126X_IRQ_SYNC_WORD_VALID = 0x0008;
constexpr uint16_t RADIOLIB_SX126X_IRQ_HEADER_VALID = 0x0010;
constexpr uint16_t RADIOLIB_SX126X_IRQ_HEADER_ERR = 0x0020;
constexpr uint16_t RADIOLIB_SX126X_IRQ_CRC_ERR = 0x0040;
constexpr uint16_t RADIOLIB_SX126X_IRQ_CAD_DONE = 0x0080;
constexpr uint16_t RADIOLIB_SX126X_IRQ_CAD_DETECTED = 0x0100;
constexpr uint16_t RADIOLIB_SX126X_IRQ_TIMEOUT = 0x0200;
constexpr uint16_t RADIOLIB_SX126X_IRQ_LR_FHSS_HOP = 0x4000;
// Bits 0 to 9 (0x03FF) plus the hop bit 14 (0x4000). A newly added interrupt bit must be included
// here too, or a default clearIrqStatus would leave it set.
constexpr uint16_t RADIOLIB_SX126X_IRQ_ALL = 0x43FF;
constexpr uint16_t RADIOLIB_SX126X_IRQ_NONE = 0x0000;

constexpr uint8_t RADIOLIB_SX126X_STANDBY_RC = 0x00;
constexpr uint8_t RADIOLIB_SX126X_STANDBY_XOSC = 0x01;
constexpr uint8_t RADIOLIB_SX126X_PACKET_TYPE_GFSK = 0x00;
constexpr uint8_t RADIOLIB_SX126X_PACKET_TYPE_LORA = 0x01;
constexpr uint32_t RADIOLIB_SX126X_RX_TIMEOUT_NONE = 0x000000;
// The chip's timeout is 24 bits wide and this top value means continuous reception, not a
// duration, so a computed timeout has to stay below it.
constexpr uint32_t RADIOLIB_SX126X_RX_TIMEOUT_INF = 0xFFFFFF;
constexpr uint8_t RADIOLIB_SX126X_LORA_HEADER_EXPLICIT = 0x00;
constexpr uint8_t RADIOLIB_SX126X_LORA_HEADER_IMPLICIT = 0x01;
constexpr uint8_t RADIOLIB_SX126X_LORA_CRC_OFF = 0x00;
constexpr uint8_t RADIOLIB_SX126X_LORA_CRC_ON = 0x01;
constexpr uint8_t RADIOLIB_SX126X_LORA_IQ_STANDARD = 0x00;
constexpr uint8_t RADIOLIB_SX126X_LORA_IQ_INVERTED = 0x01;
// A bit of the word from getDeviceErrors. In the interrupt status the same value, 0x0020, is a
// header error, so the two words must not be mixed.
constexpr uint16_t RADIOLIB_SX126X_XOSC_START_ERR = 0x0020;
constexpr uint8_t RADIOLIB_SX126X_RX_GAIN_BOOSTED = 0x96;
constexpr uint8_t RADIOLIB_SX126X_RX_GAIN_POWER_SAVING = 0x94;
// Also the largest value a uint8_t holds, and the buffer and packet commands take their lengths as
// uint8_t: 256 would wrap to 0, so check a size_t length against this before narrowing it.
constexpr size_t RADIOLIB_SX126X_MAX_PACKET_LENGTH = 255;

class SX126x : public PhysicalLayer {
 public:
  explicit SX126x(Module* mod);

  /// The chip-independent part of start-up; the model's begin adds frequency, SF, BW and power.
  int16_t begin(uint8_t cr, uint8_t syncWord, uint16_t preambleLength, float tcxoVoltage,
                bool useRegulatorLDO = false);
  /// Pulses NRESET; with verify, then retries standby for up to a second until the chip answers.
  int16_t reset(bool verify = true);

  int16_t standby() override;
  int16_t standby(uint8_t mode, bool wakeup = true);
  int16_t sleep() override;
  int16_t sleep(bool retainConfig);

  // Declaring this overload hides the base class's other forms of startReceive; the using line
  // below makes them callable on this class again.
  int16_t startReceive() override;
  using PhysicalLayer::startReceive;
  int16_t readData(uint8_t* data, size_t len) override;
  int16_t finishTransmit() override;
  size_t getPacketLength(bool update = true) override;
  // offset has no default value, because with one a call such as getPacketLength(true) would be
  // ambiguous between the two overloads.
  size_t getPacketLength(bool update, uint8_t* offset);
  RadioLibTime_t getTimeOnAir(size_t len) override;
  /// Channel-activity scan: RADIOLIB_LORA_DETECTED, RADIOLIB_CHANNEL_FREE or an error.
  int16_t scanChannel() override;
  float getRSSI() override;
  /// The last packet's signal RSSI (packet) or the instantaneous RSSI.
  float getRSSI(bool packet);
  float getSNR() override;
  uint8_t randomByte() override;

  int16_t setFrequency(float freq) override;
  int16_t setBandwidth(float bw);
  int16_t setSpreadingFactor(uint8_t sf);
  int16_t setCodingRate(uint8_t cr, bool longInterleave = false);
  int16_t setSyncWord(uint8_t syncWord, uint8_t controlBits = 0x44);
  int16_t setPreambleLength(size_t len) override;
  int16_t setCRC(uint8_t len, uint16_t initial = 0x1D0F, uint16_t polynomial = 0x1021, bool inverted = true);
  int16_t invertIQ(bool enable);
  int16_t setCurrentLimit(float currentLimit);
  int16_t setDio2AsRfSwitch(bool enable = true);
  int16_t setTCXO(float voltage, uint32_t delay = 5000);
  int16_t setRegulatorLDO();
  int16_t setRegulatorDCDC();
  int16_t setRxBoostedGainMode(bool rxbgm, bool persist = true);
  int16_t calibrateImage(float freq);

  void setPacketReceivedAction(void (*func)(void)) override;
  void clearPacketReceivedAction() override;
  uint32_t getIrqFlags() override;
  int16_t clearIrqFlags(uint32_t irq) override;
  uint16_t getIrqStatus();
  int16_t clearIrqStatus(uint16_t clearIrqParams = RADIOLIB_SX126X_IRQ_ALL);

  int16_t readRegister(uint16_t addr, uint8_t* data, uint8_t numBytes);
  int16_t writeRegister(uint16_t addr, const uint8_t* data, uint8_t numBytes);
  // Returns the chip's value and not a status code, as getDeviceErrors does. Neither belongs in
  // RADIOLIB_ASSERT, which would take the LoRa packet type 0x01 for an error and return it.
  uint8_t getPacketType();
  uint16_t getDeviceErrors();
  int16_t clearDeviceErrors();

  Module* getMod() override { return mod; }
  /// The carrier frequency last set, in MHz.
  float getFrequency() const { return freqMHz; }

  /// Decodes the status byte of a transaction.
  static int16_t SPIparseStatus(uint8_t in);

 protected:
  int16_t stageMode(RadioModeType_t mode, RadioModeConfig_t* cfg) override;
  // Takes no arguments, so whatever the launch needs from the staged configuration has to be kept
  // in the object between the two calls.
  int16_t launchMode() override;

  int16_t modSetup(float tcxoVoltage, bool useRegulatorLDO, uint8_t modem);
  bool findChip(const char* verStr);
  int16_t configureAndCalibrate(uint8_t modem);
  int16_t calibrateAll();

  // timeout counts chip steps of 15.625 microseconds, not milliseconds: 64 steps make 1 ms, so 100
  // ms is 6400.
  int16_t setRx(uint32_t timeout);
  int16_t setTx(uint32_t timeout = 0);
  int16_t setCad(uint8_t symbolNum, uint8_t detPeak, uint8_t detMin, uint8_t exitMode, uint32_t timeout);
  int16_t setCadParams(uint8_t symbolNum, uint8_t detPeak, uint8_t detMin, uint8_t exitMode,
                       uint32_t timeout);
  int16_t setPacketType(uint8_t type);
  int16_t setRxTxFallbackMode(uint8_t mode);
  // With both defaults at 0, sending and receiving share the buffer from its start. Either
  // direction can then use a full 255-byte packet, but a received packet overwrites a payload
  // written earlier.
  int16_t setBufferBaseAddress(uint8_t txBaseAddress = 0x00, uint8_t rxBaseAddress = 0x00);
  // irqMask selects what is logged in the status, the dio masks what also raises a pin. The
  // receive defaults in TypeDef.h correspond to 0x0272 and 0x0002: errors and timeouts are logged,
  // but only a finished reception is put on the line.
  int16_t setDioIrqParams(uint16_t irqMask, uint16_t dio1Mask, uint16_t dio2Mask = 0, uint16_t dio3Mask = 0);
  // One command carries all four values, so changing one means sending the other three again. bw
  // is the chip's code, not a width in kHz.
  int16_t setModulationParams(uint8_t sf, uint8_t bw, uint8_t cr, uint8_t ldro);
  int16_t setPacketParams(uint16_t preambleLen, uint8_t crcType, uint8_t payloadLen, uint8_t headerType,
                          uint8_t invertIQ);
  int16_t setTxParams(int8_t power, uint8_t rampTime = 0x04);
  int16_t setPaConfig(uint8_t paDutyCycle, uint8_t hpMax, uint8_t deviceSel = 0x00, uint8_t paLut = 0x01);
  // The chip counts the carrier in steps of 32 MHz / 2^25, which makes 1 MHz equal to 2^20 steps:
  // 868 MHz becomes 0x36400000.
  int16_t setFrequencyRaw(float freq);
  int16_t writeBuffer(const uint8_t* data, uint8_t numBytes, uint8_t offset = 0x00);
  int16_t readBuffer(uint8_t* data, uint8_t numBytes, uint8_t offset = 0x00);
  int16_t fixSensitivity();
  int16_t fixPaClamping(bool enable = true);
  int16_t fixInvertedIQ(uint8_t iqConfig);
  /// Waits while BUSY is high, for at most timeoutMs; false when it never fell.
  bool waitWhileBusy(RadioLibTime_t timeoutMs);
  int16_t applyModulationParams();
  // The payload length is an argument because it changes with the packet; preamble, CRC, header
  // type and IQ polarity have fields of their own.
  int16_t applyPacketParams(uint8_t payloadLen);

  // Held as a plain pointer and the class declares no destructor to free it, so the module must
  // outlive the radio object.
  Module* mod;
  const char* chipType = "";

  float freqMHz = 0;
  float bandwidthKhz = 0;
  // The chip's code for the width held in bandwidthKhz. The codes do not rise in step with the
  // width, so the two fields have to be changed together.
  uint8_t bandwidth = 0;
  uint8_t spreadingFactor = 0;
  uint8_t codingRate = 0;
  uint8_t ldrOptimize = 0;
  // Selects automatic choice of ldrOptimize, which LoRa needs once a symbol lasts about 16 ms. A
  // symbol takes 2^SF / kHz milliseconds: SF11 at 125 kHz gives 16.384 ms and needs it, SF10 gives
  // 8.192 ms and does not.
  bool ldroAuto = true;
  uint8_t crcTypeLoRa = RADIOLIB_SX126X_LORA_CRC_ON;
  uint16_t preambleLengthLoRa = 8;
  uint8_t headerType = RADIOLIB_SX126X_LORA_HEADER_EXPLICIT;
  // Matters only with an implicit header, where the packet does not carry its own length and the
  // receiver must be told it.
  uint8_t implicitLen = 0xFF;
  uint8_t invertIQEnabled = RADIOLIB_SX126X_LORA_IQ_STANDARD;
  uint32_t tcxoDelay = 0;
  uint8_t txMode = 0;
  uint32_t rxTimeout = 0;
};
