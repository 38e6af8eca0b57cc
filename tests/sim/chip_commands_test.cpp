// Datasheet command sequences sent straight through the library's transfer call, on an isolated
// medium: status bytes, BUSY, reset and sleep, registers, buffer, IRQ masking and timers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Clock.h"
#include "simradio.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int WAIT_MS = 10000;

class ChipCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(simradio_station_open(7, "127.0.0.1", ""), 0);
    chip = simradio_open(0, &ChipCommands::onPin, this);
    ASSERT_NE(chip, nullptr);
    level[SIMRADIO_PIN_BUSY] = simradio_pin(chip, SIMRADIO_PIN_BUSY);
    level[SIMRADIO_PIN_DIO1] = simradio_pin(chip, SIMRADIO_PIN_DIO1);
    simradio_reset(chip);
    ASSERT_TRUE(waitFor(SIMRADIO_PIN_BUSY, 0));
  }
  void TearDown() override { simradio_open(0, nullptr, nullptr); }

  static void onPin(void* user, int pin, int lvl) {
    auto* self = static_cast<ChipCommands*>(user);
    {
      std::lock_guard<std::mutex> lock(self->mu);
      self->level[pin] = lvl;
      self->changes.push_back({pin, lvl});
    }
    self->cv.notify_all();
  }

  bool waitFor(int pin, int lvl, int timeout_ms = WAIT_MS) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return level[pin] == lvl; });
  }

  /// Sends a frame the way a driver does: after BUSY has fallen.
  Bytes cmd(Bytes out) {
    EXPECT_TRUE(waitFor(SIMRADIO_PIN_BUSY, 0));
    return raw(out);
  }
  Bytes raw(const Bytes& out) {
    Bytes in(out.size());
    simradio_transfer(chip, out.data(), out.size(), in.data());
    return in;
  }
  uint8_t readRegister(uint16_t addr) { return cmd({0x1D, uint8_t(addr >> 8), uint8_t(addr), 0, 0})[4]; }
  uint8_t status() { return cmd({0xC0, 0x00})[1]; }
  void lora() {
    cmd({0x80, 0x00});
    cmd({0x8A, 0x01});
  }

  simradio_t* chip = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  int level[3] = {0, 0, 0};
  std::vector<std::pair<int, int>> changes;
};

// What BUSY does inside the start-up's 3.5 ms is checked on a clock the test controls
// (chip_timing_test); here the library must show the start-up and its end through the callback.
TEST_F(ChipCommands, StartsUpLikeTheSiliconAfterAReset) {
  {
    std::lock_guard<std::mutex> lock(mu);
    changes.clear();
  }
  simradio_reset(chip);
  ASSERT_TRUE(waitFor(SIMRADIO_PIN_BUSY, 0));
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[0], std::make_pair(SIMRADIO_PIN_BUSY, 1));
  }
  EXPECT_EQ(cmd({0x80, 0x00})[1], 0xAA);  // the first command after start-up shows a failure
  EXPECT_EQ(cmd({0x80, 0x00})[1], 0xA2);  // STDBY_RC, command processed
  Bytes st = cmd({0xC0, 0x00, 0x00});
  EXPECT_EQ(st[1], 0x22);  // GetStatus clears bit 7 in its reply
  EXPECT_EQ(st[2], 0x22);
  Bytes errors = cmd({0x17, 0x00, 0x00, 0x00});
  EXPECT_EQ(errors[2], 0x00);
  EXPECT_EQ(errors[3], 0x20);  // XOSC_START_ERR until the TCXO is set up and the error cleared
  cmd({0x07, 0x00, 0x00});
  EXPECT_EQ(cmd({0x17, 0x00, 0x00, 0x00})[3], 0x00);
  EXPECT_EQ(cmd({0x11, 0x00, 0x00})[2], 0x00);  // packet type GFSK
}

TEST_F(ChipCommands, RegistersHaveTheirResetValuesAndReadBack) {
  const struct {
    uint16_t addr;
    uint8_t value;
  } resets[] = {{0x0740, 0x14}, {0x0741, 0x24}, {0x0736, 0x0D},
                {0x08AC, 0x94}, {0x08E7, 0x18}, {0x08D8, 0xC8}, {0x0889, 0x04}};
  for (const auto& r : resets) EXPECT_EQ(readRegister(r.addr), r.value) << std::hex << r.addr;

  Bytes version = cmd({0x1D, 0x03, 0x20, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(version[1], version[2]);  // status while address and NOP are clocked
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&version[4]), 16),
            std::string("SX1261 V2D 2D02\0", 16));
  cmd({0x0D, 0x03, 0x20, 'X'});
  EXPECT_EQ(readRegister(0x0320), 'S');  // read-only

  cmd({0x0D, 0x08, 0xAC, 0x96});
  EXPECT_EQ(readRegister(0x08AC), 0x96);
  cmd({0x0D, 0x07, 0x40, 0x34, 0x44});  // address auto-increments
  EXPECT_EQ(readRegister(0x0741), 0x44);
  cmd({0x95, 0x04, 0x07, 0x00, 0x01});
  EXPECT_EQ(readRegister(0x08E7), 0x38);  // SetPaConfig rewrites the current limit (140 mA)
}

// A driver's transmit of zero bytes writes the buffer and a register with no data: the silicon
// takes those as no-ops, so the next command still shows success and nothing changed.
TEST_F(ChipCommands, WritesWithAnAddressAndNoDataAreNoOps) {
  cmd({0x0E, 0x10, 0xAB});
  const Bytes empty_writes[] = {{0x0E, 0x10}, {0x0D, 0x07, 0x40}};
  for (const Bytes& frame : empty_writes) {
    cmd(frame);
    EXPECT_EQ(cmd({0x00})[0], 0xA2) << std::hex << int(frame[0]);  // STDBY_RC, command processed
  }
  EXPECT_EQ(cmd({0x1E, 0x10, 0x00, 0})[3], 0xAB);
  EXPECT_EQ(readRegister(0x0740), 0x14);
}

TEST_F(ChipCommands, TheBufferIsA256ByteRing) {
  cmd({0x0E, 0xFA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  Bytes back = cmd({0x1E, 0xFA, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Bytes(back.begin() + 3, back.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  Bytes wrapped = cmd({0x1E, 0x00, 0x00, 0, 0});
  EXPECT_EQ(wrapped[3], 7);
  EXPECT_EQ(wrapped[4], 8);
}

TEST_F(ChipCommands, MalformedCommandsGetTheErrorStatusAndChangeNothing) {
  const struct {
    const char* what;
    Bytes frame;
    uint8_t next_status;
  } cases[] = {
      {"unknown opcode", {0x55, 0x00}, 0xA8},
      {"SetStandby without its parameter", {0x80}, 0xA8},
      {"SetStandby with two parameters", {0x80, 0x00, 0x00}, 0xA8},
      {"SetStandby to an unknown mode", {0x80, 0x07}, 0xA8},
      {"fallback mode 0x50", {0x93, 0x50}, 0xA8},
      {"SetDioIrqParams cut short", {0x08, 0xFF, 0xFF}, 0xA8},
      {"WriteRegister without a whole address", {0x0D, 0x07}, 0xA8},
      {"WriteBuffer without an offset", {0x0E}, 0xA8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cmd(c.frame);
    EXPECT_EQ(cmd({0x00})[0], c.next_status);  // a NOP shows it and leaves it
    EXPECT_EQ(cmd({0x80, 0x00})[1], c.next_status);
    EXPECT_EQ(status(), 0x22);  // a good command clears it; still STDBY_RC
  }
  EXPECT_EQ(readRegister(0x0740), 0x14);

  lora();
  cmd({0x8B, 0x0D, 0x04, 0x01, 0x00});  // SF13 does not exist
  EXPECT_EQ(status(), 0x28);
  cmd({0xC1});  // FS: packet type and calibration need standby
  cmd({0x8A, 0x00});
  EXPECT_EQ(status(), 0x4A);
  cmd({0x89, 0x7F});
  EXPECT_EQ(status(), 0x4A);
  EXPECT_EQ(cmd({0x11, 0x00, 0x00})[2], 0x01);  // still LoRa

  simradio_transfer(chip, nullptr, 4, nullptr);  // zeros out, nothing in
  simradio_transfer(chip, nullptr, 0, nullptr);
  Bytes big(300, 0);
  big[0] = 0x1E;
  EXPECT_EQ(cmd(big).size(), 300u);
}

TEST_F(ChipCommands, ResetStatsAndNopAreToldApartByLength) {
  cmd({0x55});
  EXPECT_EQ(cmd({0x00})[0], 0xA8);
  EXPECT_EQ(cmd({0x00, 0, 0, 0, 0, 0, 0})[1], 0xA8);
  EXPECT_EQ(cmd({0x00})[0], 0xA2);  // ResetStats ran and succeeded
}

TEST_F(ChipCommands, BusyIsHighWhenTheTransferReturnsAndFallsWhenTheCommandIsDone) {
  {
    std::lock_guard<std::mutex> lock(mu);
    changes.clear();
  }
  uint64_t start = platform::monotonicNanos();
  cmd({0x89, 0x7F});  // calibrate everything: 3.5 ms (to the nanosecond in chip_timing_test)
  ASSERT_TRUE(waitFor(SIMRADIO_PIN_BUSY, 0));
  EXPECT_GE(platform::monotonicNanos() - start, 3500000u);  // a lower bound holds on any host
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes[0], std::make_pair(SIMRADIO_PIN_BUSY, 1));
  EXPECT_EQ(changes.back(), std::make_pair(SIMRADIO_PIN_BUSY, 0));
}

// A wait on BUSY may sleep or spin until the instant the library gives: that of the fall, none
// while BUSY is low, and no end at all for a sleeping chip.
TEST_F(ChipCommands, TheEndOfABusyPeriodIsKnownWhenItStarts) {
  struct Case {
    const char* what;
    Bytes command;
    uint64_t busy_ns;
  };
  const Case cases[] = {
      {"a command", {0x80, 0x00}, 2000},
      {"a calibration", {0x89, 0x7F}, 3500000},
  };
  lora();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(waitFor(SIMRADIO_PIN_BUSY, 0));
    EXPECT_EQ(simradio_busy_until(chip), 0u);
    uint64_t before = platform::monotonicNanos();
    raw(c.command);
    uint64_t after = platform::monotonicNanos();
    uint64_t until = simradio_busy_until(chip);
    if (until == 0 && c.busy_ns < 1000000) {
      // A short period can be over before the question, on a busy machine; never before its end.
      EXPECT_GE(platform::monotonicNanos(), before + c.busy_ns);
      continue;
    }
    EXPECT_GE(until, before + c.busy_ns);
    EXPECT_LE(until, after + c.busy_ns);
    while (platform::monotonicNanos() < until) {
    }
    EXPECT_EQ(simradio_pin(chip, SIMRADIO_PIN_BUSY), 0);
    EXPECT_EQ(simradio_busy_until(chip), 0u);
  }
  ASSERT_TRUE(waitFor(SIMRADIO_PIN_BUSY, 0));
  raw({0x84, 0x04});
  EXPECT_EQ(simradio_busy_until(chip), UINT64_MAX);
}

TEST_F(ChipCommands, SleepHoldsBusyHighAndAWarmWakeUpKeepsTheRetainedConfiguration) {
  lora();
  cmd({0x0D, 0x02, 0x9F, 0x01, 0x08, 0xAC});  // keep the RX gain through sleep
  cmd({0x0D, 0x08, 0xAC, 0x96});
  cmd({0x0D, 0x07, 0x36, 0x09});
  raw({0x84, 0x04});  // drivers send SetSleep without waiting for BUSY
  EXPECT_EQ(simradio_pin(chip, SIMRADIO_PIN_BUSY), 1);
  platform::sleepMicros(5000);
  EXPECT_EQ(simradio_pin(chip, SIMRADIO_PIN_BUSY), 1);
  EXPECT_EQ(raw({0x00})[0], 0xFF);  // the wake-up NOP
  ASSERT_TRUE(waitFor(SIMRADIO_PIN_BUSY, 0));
  EXPECT_EQ(cmd({0x80, 0x00})[1], 0xA2);
  EXPECT_EQ(cmd({0x11, 0x00, 0x00})[2], 0x01);
  EXPECT_EQ(readRegister(0x08AC), 0x96);
  EXPECT_EQ(readRegister(0x0736), 0x0D);  // not in the retention list

  raw({0x84, 0x00});  // cold sleep: everything is lost
  platform::sleepMicros(1000);
  raw({0x00});
  ASSERT_TRUE(waitFor(SIMRADIO_PIN_BUSY, 0));
  cmd({0x80, 0x00});
  EXPECT_EQ(cmd({0x11, 0x00, 0x00})[2], 0x00);
  EXPECT_EQ(readRegister(0x08AC), 0x94);
}

TEST_F(ChipCommands, TransmissionCompletesOnAnIsolatedMediumAndDio1FollowsTheMasks) {
  const struct {
    uint16_t irq_mask, dio1_mask;
    bool flag, dio1;
  } cases[] = {{0x0001, 0x0001, true, true}, {0x0001, 0x0000, true, false}, {0x0000, 0x0001, false, false}};
  for (const auto& c : cases) {
    lora();
    cmd({0x8B, 0x05, 0x06, 0x01, 0x00});  // SF5, 500 kHz: a 4-byte frame lasts about 2 ms
    cmd({0x8C, 0x00, 0x08, 0x00, 0x04, 0x01, 0x00});
    cmd({0x0E, 0x00, 1, 2, 3, 4});
    cmd({0x02, 0x43, 0xFF});
    cmd({0x08, uint8_t(c.irq_mask >> 8), uint8_t(c.irq_mask), uint8_t(c.dio1_mask >> 8), uint8_t(c.dio1_mask),
         0, 0, 0, 0});
    cmd({0x83, 0x00, 0x00, 0x00});
    uint64_t end = platform::monotonicMillis() + WAIT_MS;
    while ((status() & 0x70) == 0x60 && platform::monotonicMillis() < end) platform::sleepMicros(500);
    EXPECT_EQ(status(), 0x2C);  // STDBY_RC, TX done
    Bytes irq = cmd({0x12, 0, 0, 0});
    EXPECT_EQ(irq[3] & 0x01, c.flag ? 1 : 0);
    EXPECT_EQ(simradio_pin(chip, SIMRADIO_PIN_DIO1), c.dio1 ? 1 : 0);
  }
}

TEST_F(ChipCommands, ReceptionTimesOutAfterItsTimerSteps) {
  lora();
  cmd({0x08, 0x02, 0x00, 0x02, 0x00, 0, 0, 0, 0});  // Timeout, on DIO1
  uint64_t start = platform::monotonicNanos();
  cmd({0x82, 0x00, 0x02, 0x80});  // 640 x 15.625 us = 10 ms
  ASSERT_TRUE(waitFor(SIMRADIO_PIN_DIO1, 1));
  EXPECT_GE(platform::monotonicNanos() - start, 10000000u);
  EXPECT_EQ(status(), 0x26);  // STDBY_RC, command timeout
}

TEST_F(ChipCommands, AScanOfAnEmptyMediumEndsWithCadDoneOnDio1) {
  lora();
  cmd({0x08, 0x01, 0x80, 0x01, 0x80, 0, 0, 0, 0});
  cmd({0x88, 0x02, 0x15, 0x0A, 0x00, 0x00, 0x00, 0x00});
  cmd({0xC5});
  ASSERT_TRUE(waitFor(SIMRADIO_PIN_DIO1, 1));
  Bytes irq = cmd({0x12, 0, 0, 0});
  EXPECT_EQ(irq[2], 0x00);
  EXPECT_EQ(irq[3], 0x80);  // CadDone alone
  EXPECT_EQ(status(), 0x22);
}

TEST_F(ChipCommands, AScanWithoutLoRaFails) {
  cmd({0xC5});
  EXPECT_EQ(status(), 0x2A);
}

}  // namespace

namespace {

/// What a driver concludes from the status byte it reads back (byte 1 of frames with parameters).
bool driverAccepts(const Bytes& frame, const Bytes& in) {
  if (frame.size() < 2) return true;
  uint8_t s = in[1];
  uint8_t field = s & 0x0E;
  return s != 0x00 && s != 0xFF && field != 0x06 && field != 0x08 && field != 0x0A;
}

class DriverSequences : public ChipCommands {
 protected:
  /// One driver transaction: BUSY wait before (not for the wake-up NOP), transfer, BUSY wait after.
  Bytes send(const Bytes& frame) {
    Bytes in = frame.size() == 1 && frame[0] == 0x00 ? raw(frame) : cmd(frame);
    EXPECT_TRUE(waitFor(SIMRADIO_PIN_BUSY, 0));
    EXPECT_TRUE(driverAccepts(frame, in))
        << "frame " << std::hex << int(frame[0]) << " status " << int(in[1]);
    return in;
  }
  void packetType() { EXPECT_EQ(send({0x11, 0x00, 0x00})[2], 0x01); }
  void setBits(uint16_t addr, uint8_t bits) {
    uint8_t v = send({0x1D, uint8_t(addr >> 8), uint8_t(addr), 0x00, 0x00})[4];
    send({0xC0, 0x00, 0x00});
    send({0x0D, uint8_t(addr >> 8), uint8_t(addr), uint8_t(v | bits)});
  }
  void packetParams(uint8_t len) {
    packetType();
    setBits(0x0736, 0x04);
    send({0x8C, 0x00, 0x20, 0x00, len, 0x01, 0x00});
  }
};

TEST_F(DriverSequences, TheDriversStartUpIsAcceptedCommandByCommand) {
  simradio_reset(chip);
  ASSERT_TRUE(waitFor(SIMRADIO_PIN_BUSY, 0));
  raw({0x00});
  EXPECT_EQ(cmd({0x80, 0x00})[1], 0xAA);  // the driver retries its first standby after 10 ms
  platform::sleepMicros(10000);
  send({0x00});
  send({0x80, 0x00});
  Bytes version = send({0x1D, 0x03, 0x20, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&version[4]), 6), "SX1261");
  send({0x00});
  send({0x80, 0x00});
  if (send({0x17, 0x00, 0x00, 0x00})[3] & 0x20) send({0x07, 0x00, 0x00});
  send({0x97, 0x02, 0x00, 0x01, 0x40});
  send({0x8F, 0x00, 0x00});
  send({0x8A, 0x01});
  send({0x93, 0x20});
  send({0x88, 0x03, 0x16, 0x0A, 0x00, 0x00, 0x00, 0x00});
  send({0x02, 0x43, 0xFF});
  send({0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  send({0x89, 0x7F});
  platform::sleepMicros(5000);
  EXPECT_EQ(send({0xC0, 0x00, 0x00})[1] & 0x0E, 0x02);
  send({0x96, 0x01});
  packetType();
  send({0x8B, 0x09, 0x06, 0x01, 0x00});
  packetType();
  send({0x0D, 0x07, 0x40, 0x14, 0x24});
  packetParams(0xFF);
  send({0x0D, 0x08, 0xE7, 0x18});
  send({0x9D, 0x01});
  packetType();
  send({0x8B, 0x08, 0x03, 0x01, 0x00});
  send({0x98, 0xD7, 0xDB});
  send({0x86, 0x36, 0x59, 0xE3, 0x40});
  setBits(0x08D8, 0x1E);
  EXPECT_EQ(readRegister(0x08D8), 0xDE);
  send({0x1D, 0x08, 0xE7, 0x00, 0x00});
  send({0xC0, 0x00, 0x00});
  send({0x95, 0x04, 0x07, 0x00, 0x01});
  send({0x8E, 0x16, 0x04});
  send({0x0D, 0x08, 0xE7, 0x38});
  send({0x0D, 0x08, 0xAC, 0x96});
  send({0x0D, 0x02, 0x9F, 0x01, 0x08, 0xAC});

  // Continuous reception with the node's interrupt set-up, then a transmission straight from it.
  send({0x00});
  send({0x80, 0x00});
  send({0x08, 0x02, 0x76, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00});
  send({0x8F, 0x00, 0x00});
  send({0x02, 0x43, 0xFF});
  packetParams(0xFF);
  send({0x82, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(status() & 0x70, 0x50);
  EXPECT_EQ(send({0x12, 0x00, 0x00, 0x00})[3], 0x00);

  packetParams(4);
  send({0x08, 0x02, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
  send({0x8F, 0x00, 0x00});
  send({0x0E, 0x00, 0xDE, 0xAD, 0xBE, 0xEF});
  send({0x02, 0x43, 0xFF});
  setBits(0x0889, 0x04);
  send({0x83, 0x00, 0x00, 0x00});
  ASSERT_TRUE(waitFor(SIMRADIO_PIN_DIO1, 1));  // the driver waits with no time limit
  send({0x02, 0x43, 0xFF});
  send({0x00});
  send({0x80, 0x00});
  EXPECT_EQ(simradio_pin(chip, SIMRADIO_PIN_DIO1), 0);

  // A channel scan: DIO1 rises at its end, and the channel is free on an isolated medium.
  packetType();
  send({0x00});
  send({0x80, 0x00});
  send({0x08, 0x01, 0x80, 0x01, 0x80, 0x00, 0x00, 0x00, 0x00});
  send({0x02, 0x43, 0xFF});
  send({0x88, 0x02, 0x15, 0x0A, 0x00, 0x00, 0x00, 0x00});
  send({0xC5});
  ASSERT_TRUE(waitFor(SIMRADIO_PIN_DIO1, 1));
  packetType();
  Bytes irq = send({0x12, 0x00, 0x00, 0x00});
  EXPECT_EQ(irq[2] << 8 | irq[3], 0x0080);
}

TEST_F(DriverSequences, TheDriversRandomNumberProcedureGivesDifferentNumbers) {
  lora();
  auto randomByte = [this] {
    send({0x82, 0xFF, 0xFF, 0xFF});
    platform::sleepMicros(10000);
    uint8_t value = 0;
    for (int i = 0; i < 8; i++) {
      value = uint8_t(value << 1 | (send({0x1D, 0x08, 0x19, 0x00, 0x00})[4] & 1));
      send({0xC0, 0x00, 0x00});
    }
    send({0x00});
    send({0x80, 0x00});
    return value;
  };
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 8; i++) bytes.push_back(randomByte());
  int changes = 0;
  for (size_t i = 1; i < bytes.size(); i++) changes += bytes[i] != bytes[i - 1];
  EXPECT_GE(changes, 5);
}

}  // namespace
