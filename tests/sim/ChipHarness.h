#pragma once
// Drives the chip model with synthetic time, the way a driver would: each command waits for BUSY
// to fall, so tests see exactly the datasheet's sequences and timings without sleeping.
#include <gtest/gtest.h>

#include <vector>

#include "LoraTiming.h"
#include "Sx1262Chip.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

struct RecordingHost : simradio::ChipHost {
  struct PinChange {
    uint64_t at;
    int pin, level;
  };
  void onPinChange(int pin, int level) override { pins.push_back({*now, pin, level}); }
  void onTransmit(const simradio::AirFrame& frame) override { sent.push_back(frame); }
  void onTransmitCut(uint32_t seq, uint64_t on_air_ns) override { cuts.push_back({seq, on_air_ns}); }
  const uint64_t* now = nullptr;
  std::vector<PinChange> pins;
  std::vector<simradio::AirFrame> sent;
  std::vector<std::pair<uint32_t, uint64_t>> cuts;  // seq, time on the air
};

/// SF7, 125 kHz, CR 4/5, 8-symbol preamble, explicit header, CRC on: symbols of 1.024 ms.
inline simradio::LoraParams defaultLora() {
  simradio::LoraParams p;
  p.sf = 7;
  p.bwCode = 0x04;
  p.cr = 1;
  p.preamble = 8;
  return p;
}

constexpr uint32_t FREQ_HZ = 869618000;
constexpr uint64_t MS = 1000000;

class ChipHarness {
 public:
  ChipHarness() { host.now = &now; }

  /// One transaction, then waits (in synthetic time) until BUSY is low again.
  Bytes cmd(Bytes out) {
    settle();
    Bytes in(out.size());
    chip.transfer(now, out.data(), out.size(), in.data());
    settle();
    return in;
  }

  void settle() {
    while (chip.pin(simradio::PIN_BUSY) && chip.nextEvent() != simradio::NEVER) step();
  }
  /// Runs the next pending event.
  void step() {
    now = std::max(now, chip.nextEvent());
    chip.advance(now);
  }
  void runFor(uint64_t ns) {
    uint64_t end = now + ns;
    while (chip.nextEvent() <= end) step();
    now = end;
    chip.advance(now);
  }

  uint16_t irq() {
    Bytes r = cmd({0x12, 0, 0, 0});
    return uint16_t(r[2] << 8 | r[3]);
  }

  /// Reset, standby and a LoRa configuration like the node's driver sends.
  void configure(const simradio::LoraParams& p = defaultLora(), uint32_t freq_hz = FREQ_HZ) {
    chip.reset(now);
    settle();
    cmd({0x80, 0x00});
    cmd({0x8A, 0x01});
    cmd({0x8F, 0x00, 0x00});
    cmd({0x8B, p.sf, p.bwCode, p.cr, p.ldro});
    cmd({0x8C, uint8_t(p.preamble >> 8), uint8_t(p.preamble), uint8_t(p.implicitHeader), 0xFF,
         uint8_t(p.crcOn), uint8_t(p.invertIq)});
    uint32_t frf = uint32_t(double(freq_hz) * 33554432.0 / 32e6 + 0.5);
    cmd({0x86, uint8_t(frf >> 24), uint8_t(frf >> 16), uint8_t(frf >> 8), uint8_t(frf)});
  }

  void listen(uint32_t timeout = 0xFFFFFF) {
    cmd({0x08, 0x03, 0xFF, 0x00, 0x02, 0, 0, 0, 0});
    cmd({0x82, uint8_t(timeout >> 16), uint8_t(timeout >> 8), uint8_t(timeout)});
  }

  static simradio::AirFrame frame(const Bytes& payload, const simradio::LoraParams& p = defaultLora(),
                                  uint32_t freq_hz = FREQ_HZ) {
    simradio::AirFrame f;
    f.freqHz = freq_hz;
    f.lora = p;
    f.len = uint8_t(payload.size());
    std::copy(payload.begin(), payload.end(), f.payload);
    return f;
  }

  Bytes received() {
    Bytes st = cmd({0x13, 0, 0, 0});
    Bytes frame = {0x1E, st[3], 0};
    frame.resize(3 + st[2]);
    Bytes data = cmd(frame);
    return Bytes(data.begin() + 3, data.end());
  }

  uint64_t now = 1000 * MS;
  RecordingHost host;
  simradio::Sx1262Chip chip{host, 42};
};

}  // namespace simtest
