#pragma once
// The chip-independent face of a packet radio.
#include "Module.h"
#include "TypeDef.h"

enum RadioModeType_t : uint8_t {
  RADIOLIB_RADIO_MODE_NONE = 0,
  RADIOLIB_RADIO_MODE_STANDBY,
  RADIOLIB_RADIO_MODE_SLEEP,
  RADIOLIB_RADIO_MODE_RX,
  RADIOLIB_RADIO_MODE_TX,
};

/// What a staged mode needs until it is launched.
union RadioModeConfig_t {
  struct {
    uint32_t timeout;
    RadioLibIrqFlags_t irqFlags;
    RadioLibIrqFlags_t irqMask;
    size_t len;
  } receive;
  struct {
    const uint8_t* data;
    size_t len;
    uint8_t addr;
  } transmit;
};

class PhysicalLayer {
 public:
  PhysicalLayer() = default;
  virtual ~PhysicalLayer() = default;

  virtual int16_t standby() { return RADIOLIB_ERR_UNSUPPORTED; }
  virtual int16_t sleep() { return RADIOLIB_ERR_UNSUPPORTED; }

  /// Receive with the chip's default interrupt set-up.
  virtual int16_t startReceive() { return RADIOLIB_ERR_UNSUPPORTED; }
  /// Receive with a timeout in the chip's units, the interrupts to log (irqFlags) and those
  /// that raise the interrupt pin (irqMask), both as generic flags.
  int16_t startReceive(uint32_t timeout, RadioLibIrqFlags_t irqFlags, RadioLibIrqFlags_t irqMask, size_t len);
  virtual int16_t readData(uint8_t* data, size_t len) = 0;

  int16_t startTransmit(const uint8_t* data, size_t len, uint8_t addr = 0);
  virtual int16_t finishTransmit() { return RADIOLIB_ERR_UNSUPPORTED; }

  virtual size_t getPacketLength(bool update = true) = 0;
  /// Time on air of a packet of len bytes with the current settings, in microseconds.
  virtual RadioLibTime_t getTimeOnAir(size_t len) = 0;
  virtual int16_t scanChannel() { return RADIOLIB_ERR_UNSUPPORTED; }
  virtual float getRSSI() = 0;
  virtual float getSNR() = 0;

  /// A random number in [0, max) from the radio's noise; 0 when max is not positive.
  int32_t random(int32_t max);
  /// A random number in [min, max).
  int32_t random(int32_t min, int32_t max);
  virtual uint8_t randomByte() { return 0; }

  virtual int16_t setFrequency(float freq) = 0;
  virtual int16_t setOutputPower(int8_t power) = 0;
  virtual int16_t setPreambleLength(size_t len) = 0;

  virtual void setPacketReceivedAction(void (*func)(void)) = 0;
  virtual void clearPacketReceivedAction() = 0;

  /// Generic interrupt flags converted to the chip's register bits.
  uint32_t getIrqMapped(RadioLibIrqFlags_t irq);
  virtual uint32_t getIrqFlags() = 0;
  virtual int16_t clearIrqFlags(uint32_t irq) = 0;

  virtual Module* getMod() = 0;

 protected:
  /// Prepares a mode without entering it, then launchMode enters it.
  virtual int16_t stageMode(RadioModeType_t mode, RadioModeConfig_t* cfg) = 0;
  virtual int16_t launchMode() = 0;

  /// The chip's register bit for each generic flag (0 when it has none).
  uint32_t irqMap[10] = {};
  RadioModeType_t stagedMode = RADIOLIB_RADIO_MODE_NONE;
};
