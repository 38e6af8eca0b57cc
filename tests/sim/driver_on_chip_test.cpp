// The SX126x driver against the chip model in synthetic time: the driver's own defaults meet the
// chip's real IRQ sequences, which a recording fake cannot produce.
#include <RadioLibHal.h>
#include <SX1262.h>

#include "ChipHarness.h"

namespace simtest {
namespace {

using namespace simradio;

/// The driver's hardware layer wired to the chip model; time moves only when the driver waits.
class ChipHal : public RadioLibHal {
 public:
  static constexpr uint32_t PIN_NSS = 1, PIN_RESET = 2, PIN_BUSY = 3, PIN_DIO1 = 4;

  explicit ChipHal(ChipHarness& h) : RadioLibHal(0, 1, 0, 1, 4, 3), h(h) {}

  void pinMode(uint32_t, uint32_t) override {}
  void digitalWrite(uint32_t pin, uint32_t value) override {
    if (pin != PIN_RESET) return;
    if (value == 0) {
      resetLow = true;
    } else if (resetLow) {
      resetLow = false;
      h.chip.reset(h.now);
    }
  }
  uint32_t digitalRead(uint32_t pin) override {
    h.chip.advance(h.now);
    if (pin == PIN_BUSY) return uint32_t(h.chip.pin(simradio::PIN_BUSY));
    if (pin == PIN_DIO1) return uint32_t(h.chip.pin(simradio::PIN_DIO1));
    return 0;
  }
  void attachInterrupt(uint32_t, void (*)(void), uint32_t) override {}
  void detachInterrupt(uint32_t) override {}
  void delay(unsigned long ms) override { h.runFor(uint64_t(ms) * MS); }
  void delayMicroseconds(unsigned long us) override { h.runFor(uint64_t(us) * 1000); }
  unsigned long millis() override { return (unsigned long)(h.now / MS); }
  unsigned long micros() override { return (unsigned long)(h.now / 1000); }
  long pulseIn(uint32_t, uint32_t, unsigned long) override { return 0; }
  void spiBegin() override {}
  void spiBeginTransaction() override {}
  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override { h.chip.transfer(h.now, out, len, in); }
  void spiEndTransaction() override {}
  void spiEnd() override {}
  void yield() override { h.runFor(10000); }

 private:
  ChipHarness& h;
  bool resetLow = false;
};

/// The node's radio settings: SF8, 62.5 kHz, CR 4/5, preamble 16, explicit header, CRC on.
LoraParams nodeLora() {
  LoraParams p;
  p.sf = 8;
  p.bwCode = 0x03;
  p.cr = 1;
  p.preamble = 16;
  return p;
}

struct DriverOnChip : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(radio.begin(869.618f, 62.5f, 8, 5, 0x12, 22, 16, 1.8f, false), RADIOLIB_ERR_NONE);
  }
  /// Runs until DIO1 rises or the air is quiet.
  bool waitForDio1(uint64_t limit_ns) {
    uint64_t end = h.now + limit_ns;
    while (!h.chip.pin(PIN_DIO1) && h.chip.nextEvent() <= end) h.step();
    return h.chip.pin(PIN_DIO1);
  }

  ChipHarness h;
  ChipHal hal{h};
  Module mod{&hal, ChipHal::PIN_NSS, ChipHal::PIN_DIO1, ChipHal::PIN_RESET, ChipHal::PIN_BUSY};
  SX1262 radio{&mod};
};

TEST_F(DriverOnChip, AHeaderErrorLeftFromAnEarlierFrameDoesNotSpoilTheNextGoodPacket) {
  ASSERT_EQ(radio.startReceive(), RADIOLIB_ERR_NONE);
  // Two equal frames at once wreck each other's header: HeaderErr, which does not raise DIO1 and so
  // stays logged.
  LoraParams p = nodeLora();
  h.chip.arrive(h.now, ChipHarness::frame({1, 2, 3, 4}, p), -90.0, 5.0);
  h.chip.arrive(h.now, ChipHarness::frame({5, 6, 7, 8}, p), -90.0, 5.0);
  EXPECT_FALSE(waitForDio1(2 * timeOnAirNs(p, 4)));
  ASSERT_TRUE(radio.getIrqStatus() & RADIOLIB_SX126X_IRQ_HEADER_ERR);

  const Bytes good = {0x11, 0x22, 0x33, 0x44, 0x55};
  h.chip.arrive(h.now, ChipHarness::frame(good, p), -90.0, 5.0);
  ASSERT_TRUE(waitForDio1(2 * timeOnAirNs(p, good.size())));
  uint8_t buf[255] = {};
  EXPECT_EQ(radio.readData(buf, 0), RADIOLIB_ERR_NONE);
  EXPECT_EQ(Bytes(buf, buf + good.size()), good);
}

TEST_F(DriverOnChip, ACorruptedPayloadIsStillACrcError) {
  ASSERT_EQ(radio.startReceive(), RADIOLIB_ERR_NONE);
  LoraParams p = nodeLora();
  h.chip.arrive(h.now, ChipHarness::frame(Bytes(20, 0xAA), p), -90.0, 5.0);
  // An equal interferer that starts after the header has been validated.
  h.runFor(headerEndNs(p) + MS);
  h.chip.arrive(h.now, ChipHarness::frame(Bytes(20, 0xBB), p), -90.0, 5.0);
  ASSERT_TRUE(waitForDio1(2 * timeOnAirNs(p, 20)));
  uint8_t buf[255] = {};
  EXPECT_EQ(radio.readData(buf, 0), RADIOLIB_ERR_CRC_MISMATCH);
}

}  // namespace
}  // namespace simtest
