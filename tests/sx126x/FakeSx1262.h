#pragma once
// A recording SX1262 behind a hardware layer with virtual time: it answers the SPI command set
// with status bytes and BUSY as the data sheet describes, keeps registers, IRQ flags and the data
// buffer, and logs every transaction so that tests can compare the exact bus traffic.
#include <RadioLibHal.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

using Frame = std::vector<uint8_t>;

class FakeSx1262 {
 public:
  FakeSx1262();

  /// One SPI transaction.
  void transfer(const uint8_t* out, uint8_t* in, size_t len, uint64_t now_us);
  void reset(uint64_t now_us);
  bool busy(uint64_t now_us) const { return asleep || now_us < busy_until_us; }
  bool dio1() const { return (irq & irq_mask & dio1_mask) != 0; }

  /// A packet arrives: flags as in continuous reception, data at the RX base.
  void receive(const Frame& payload, uint8_t rssi_pkt, int8_t snr_x4, uint8_t signal_rssi,
               bool crc_error = false);
  /// Logs the flags (as far as the IRQ mask allows).
  void raise(uint16_t flags) { irq |= flags & irq_mask; }
  void finishTransmission() { raise(0x0001); }

  // Behaviour knobs.
  std::string version = "SX1261 V2D 2D02";
  /// Opcodes that are rejected with this command status (4 processing error, 5 execution failure).
  std::map<uint8_t, uint8_t> fail_ops;
  /// A board without TCXO: calibration fails while the TCXO control is on.
  bool tcxo_missing = false;
  bool cad_activity = false;
  uint16_t device_errors_after_reset = 0x0020;
  /// Values the random-number register returns, one per read (then 0).
  std::deque<uint8_t> random_samples;
  uint8_t rssi_inst = 220;
  /// Transactions after a reset that still read all ones (the chip is booting).
  int silent_after_reset = 0;

  // Chip state.
  std::map<uint16_t, uint8_t> regs;
  uint8_t buffer[256] = {};
  uint8_t mode = 2;  // STDBY_RC
  uint8_t cmd_status = 1;
  bool asleep = false;
  int silent_left = 0;
  uint8_t packet_type = 0;
  uint16_t irq = 0, irq_mask = 0, dio1_mask = 0;
  uint16_t device_errors = 0;
  bool tcxo_on = false;
  uint8_t rx_base = 0, tx_base = 0, rx_len = 0, rx_start = 0;
  uint8_t pkt_status[3] = {};
  uint64_t busy_until_us = 0;
  uint64_t cad_end_us = 0;
  /// The last SetModulationParams, SetPacketParams and SetRfFrequency parameters.
  Frame modulation, packet_params, rf_frequency;

  std::vector<Frame> frames;
  /// Commands clocked in while BUSY was high (NOP wake-ups and SetSleep excepted).
  int busy_violations = 0;

  /// Lets pending events (the end of a scan) happen.
  void advance(uint64_t now_us);

 private:
  uint8_t statusByte() const { return uint8_t(0x80 | (mode << 4) | (cmd_status << 1)); }
  void execute(const uint8_t* out, uint8_t* in, size_t len, uint64_t now_us);
  uint8_t readReg(uint16_t addr);
  void writeReg(uint16_t addr, uint8_t v);
};

/// The hardware layer around the fake chip. Time only moves when the driver waits, yields or
/// clocks bytes, so every test runs instantly and deterministically.
class FakeHal : public RadioLibHal {
 public:
  static constexpr uint32_t PIN_NSS = 1, PIN_RESET = 2, PIN_BUSY = 3, PIN_DIO1 = 4;

  explicit FakeHal(FakeSx1262* chip) : RadioLibHal(0, 1, 0, 1, 4, 3), chip(chip) {}

  void pinMode(uint32_t, uint32_t) override {}
  void digitalWrite(uint32_t pin, uint32_t value) override;
  uint32_t digitalRead(uint32_t pin) override;
  void attachInterrupt(uint32_t, void (*cb)(void), uint32_t) override { isr = cb; }
  void detachInterrupt(uint32_t) override { isr = nullptr; }
  void delay(unsigned long ms) override { step(uint64_t(ms) * 1000); }
  void delayMicroseconds(unsigned long us) override { step(us); }
  unsigned long millis() override { return (unsigned long)(now_us / 1000); }
  unsigned long micros() override { return (unsigned long)now_us; }
  long pulseIn(uint32_t, uint32_t, unsigned long) override { return 0; }
  void spiBegin() override {}
  void spiBeginTransaction() override {}
  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override;
  void spiEndTransaction() override {}
  void spiEnd() override {}
  void yield() override { step(10); }

  /// Moves virtual time; fires the interrupt on a DIO1 rise, as the hardware would.
  void step(uint64_t us);
  /// Call after changing the chip's flags from the test.
  void poll();

  FakeSx1262* chip;
  /// No chip on the bus: MISO floats high.
  bool absent = false;
  uint64_t now_us = 1000000;
  void (*isr)(void) = nullptr;
  uint64_t transactions = 0, bytes = 0;

 private:
  bool reset_low = false;
  bool dio1_level = false;
};

/// Frames written as hex lines ("80 00"); '#' starts a comment.
std::vector<Frame> parseFrames(const std::string& text);
/// The named section ("[name]" line) of a fixture file of frames.
std::vector<Frame> fixtureFrames(const std::string& file, const std::string& section);
std::string describe(const std::vector<Frame>& frames);
