#pragma once
// Binds the platform's SPI bus and four GPIO pins to the simulated SX1262 library, so that the
// radio driver talks to it exactly as to a real chip.
#include <GPIOPin.h>
#include <SPI.h>

#include <cstdint>
#include <vector>

/// The radio module's pins; the chip's pins default to these and must keep them.
constexpr int MODULE_PIN_NSS = 1;
constexpr int MODULE_PIN_RESET = 2;
constexpr int MODULE_PIN_BUSY = 3;
constexpr int MODULE_PIN_DIO1 = 4;

/// Joins the medium, opens the chip and binds bus and pins; ends the process with status 1 when the
/// medium or the chip cannot be opened. Called once, from portduinoSetup.
void native_radio_backend_init();

/// The library's pin callback (DIO1 changes, BUSY falls), possibly on the library's thread.
void onPin(void* user, int pin, int level);

/// The SPI device: every bus transfer is one whole chip transaction.
class SimChip : public SPIChip {
 public:
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool deassertCS = true) override;

 private:
  std::vector<uint8_t> sent_;  // a copy of what is sent, for a transfer in place
};

/// Chip select: no effect of its own, since each transaction reaches the chip as one frame.
class NssPin : public GPIOPin {
 public:
  explicit NssPin(pin_size_t num) : GPIOPin(num, "NSS") { setSilent(); }
};

/// The reset line: releasing a reset pulse (LOW to HIGH) resets the chip.
class ResetPin : public GPIOPin {
 public:
  explicit ResetPin(pin_size_t num) : GPIOPin(num, "RESET") { setSilent(); }
  void writePin(PinStatus level) override;

 private:
  PinStatus level_ = HIGH;
};

/// Returns once BUSY is low, or may be: a short busy period is waited out on the clock until the
/// instant the library gives for the fall, a longer one slept through until the library reports it
/// (at most a few milliseconds, after which BUSY may still be high). On virtual time, or without a
/// chip, it returns at once.
void waitWhileChipBusy();

/// BUSY: read from the chip on every poll, which is exact at the time of the read.
class LevelPin : public GPIOPin {
 public:
  explicit LevelPin(pin_size_t num) : GPIOPin(num, "BUSY") { setSilent(); }

 protected:
  PinStatus readPinHardware() override;
};

/// DIO1: turns every rise the library reported into a LOW-to-HIGH edge at the platform's polling,
/// even when the line went up and down between two polls or was still high from before.
class Dio1Pin : public GPIOPin {
 public:
  explicit Dio1Pin(pin_size_t num) : GPIOPin(num, "DIO1") { setSilent(); }

 protected:
  PinStatus readPinHardware() override;

 private:
  unsigned seen_ = 0;
  PinStatus last_ = LOW;
};
