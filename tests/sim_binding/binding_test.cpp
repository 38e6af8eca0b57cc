// The node's binding of bus and pins to the simulated chip: DIO1 edges, RESET, BUSY, the pin
// numbers from the environment and the start-up failures.
#include <Arduino.h>
#include <SPI.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "Clock.h"
#include "idle.h"
#include "simradio.h"
#include "simradio_portduino.h"

namespace {

// Upper bound in milliseconds for the polling loops below, so a level or an edge that does not
// come fails a test instead of hanging the run.
constexpr uint64_t WAIT_MS = 10000;

// Shared by the tests that attach countEdge; they set it to 0 themselves before counting.
int g_edges = 0;
void countEdge() { g_edges++; }

TEST(Dio1Edges, TwoRisesBetweenPollsGiveOneEdge) {
  // Static because gpioBind is handed its address and the test returns without taking the binding
  // back.
  static Dio1Pin pin(40);
  gpioBind(&pin);
  // The line is put low and polled once after attaching, so a level or rise left from before stays
  // out of the count.
  onPin(nullptr, SIMRADIO_PIN_DIO1, 0);
  attachInterrupt(40, countEdge, RISING);
  gpioIdle();
  g_edges = 0;

  // Two full pulses fit between two polls and the line is low again when gpioIdle looks. Comparing
  // levels would miss both, so the rise has to be remembered, and the two merge into one edge.
  onPin(nullptr, SIMRADIO_PIN_DIO1, 1);
  onPin(nullptr, SIMRADIO_PIN_DIO1, 0);
  onPin(nullptr, SIMRADIO_PIN_DIO1, 1);
  onPin(nullptr, SIMRADIO_PIN_DIO1, 0);
  gpioIdle();
  EXPECT_EQ(g_edges, 1);
  gpioIdle();
  EXPECT_EQ(g_edges, 1);
  detachInterrupt(40);
}

TEST(Dio1Edges, ARiseWhileTheLineWasSeenHighIsReportedAsLowThenHigh) {
  // This pin is not bound: the test calls readPin itself, and one call stands for one poll.
  static Dio1Pin pin(41);
  onPin(nullptr, SIMRADIO_PIN_DIO1, 0);
  while (pin.readPin() != LOW) {  // absorb the rises of earlier tests
  }
  onPin(nullptr, SIMRADIO_PIN_DIO1, 1);
  EXPECT_EQ(pin.readPin(), HIGH);
  // The last poll saw HIGH and the level is HIGH again, so a plain reading would hide the new
  // rise. One LOW is reported first, which turns the next HIGH into an edge.
  onPin(nullptr, SIMRADIO_PIN_DIO1, 0);
  onPin(nullptr, SIMRADIO_PIN_DIO1, 1);  // still high at the next poll: a new packet all the same
  EXPECT_EQ(pin.readPin(), LOW);
  EXPECT_EQ(pin.readPin(), HIGH);
  EXPECT_EQ(pin.readPin(), HIGH);  // no further rise
  onPin(nullptr, SIMRADIO_PIN_DIO1, 0);
  EXPECT_EQ(pin.readPin(), LOW);
}

TEST(Dio1Edges, ARiseWakesTheIdleMainLoop) {
  onPin(nullptr, SIMRADIO_PIN_DIO1, 0);
  tobu_idle(1);  // drain older wakes
  onPin(nullptr, SIMRADIO_PIN_DIO1, 1);
  uint64_t start = platform::monotonicMillis();
  // The rise came before this call, so the wake must be kept until the loop idles. Returning in
  // under 10 s of the 20 s allowed shows that the rise ended the wait and not the time-out.
  tobu_idle(20000);
  EXPECT_LT(platform::monotonicMillis() - start, 10000u);
  onPin(nullptr, SIMRADIO_PIN_DIO1, 0);
}

/// The binding against the real library on an isolated medium, set up once per process.
class Binding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The environment has to be settled before the init call; an inherited TAMRIN_ETHER would tie
    // the suite to an outside ether.
    unsetenv("TAMRIN_ETHER");
    setenv("SIMRADIO_PIN_BUSY", "", 1);  // empty: the default stays
    native_radio_backend_init();
  }

  static bool waitBusy(PinStatus level) {
    uint64_t end = platform::monotonicMillis() + WAIT_MS;
    while (digitalRead(MODULE_PIN_BUSY) != level) {
      if (platform::monotonicMillis() > end) return false;
      platform::sleepMicros(100);
    }
    return true;
  }

  static uint8_t readRegister(uint16_t addr) {
    EXPECT_TRUE(waitBusy(LOW));
    // The transfer works in place, so the answer replaces the bytes sent. For 0x0740 the frame is
    // 1D 07 40 00 00 and the value comes back in the fifth byte.
    uint8_t frame[5] = {0x1D, uint8_t(addr >> 8), uint8_t(addr), 0, 0};
    SPI.transfer(frame, sizeof(frame));
    return frame[4];
  }

  static void send(std::initializer_list<uint8_t> bytes) {
    EXPECT_TRUE(waitBusy(LOW));
    // Callers may pass at most 16 bytes. The copy is needed because the transfer writes its answer
    // into the buffer.
    uint8_t frame[16];
    std::copy(bytes.begin(), bytes.end(), frame);
    SPI.transfer(frame, bytes.size());
  }
};

TEST_F(Binding, PinsAreBoundUnderTheModulesNumbers) {
  const char* names[] = {nullptr, "NSS", "RESET", "BUSY", "DIO1"};
  for (int n = 1; n <= 4; n++) {
    ASSERT_NE(gpioPin(pin_size_t(n)), nullptr);
    EXPECT_STREQ(gpioPin(pin_size_t(n))->getName(), names[n]);
    EXPECT_TRUE(gpioPin(pin_size_t(n))->isSilent());
  }
}

TEST_F(Binding, ReleasingResetResetsTheChipAndWritingHighTwiceDoesNot) {
  // 0x34 differs from the 0x14 read back after a reset, so this register tells whether a reset
  // took place.
  send({0x0D, 0x07, 0x40, 0x34});
  EXPECT_EQ(readRegister(0x0740), 0x34);
  digitalWrite(MODULE_PIN_RESET, HIGH);
  digitalWrite(MODULE_PIN_RESET, HIGH);
  EXPECT_EQ(readRegister(0x0740), 0x34);
  digitalWrite(MODULE_PIN_RESET, LOW);
  EXPECT_EQ(readRegister(0x0740), 0x34);  // held in reset: nothing happens until the release
  digitalWrite(MODULE_PIN_RESET, HIGH);
  EXPECT_EQ(digitalRead(MODULE_PIN_BUSY), HIGH);  // starting up
  EXPECT_EQ(readRegister(0x0740), 0x14);
}

TEST_F(Binding, BusyFollowsTheChipAndDio1RisesReachTheInterruptHandler) {
  send({0x80, 0x00});
  send({0x8A, 0x01});
  send({0x08, 0x01, 0x80, 0x01, 0x80, 0, 0, 0, 0});
  send({0x02, 0x43, 0xFF});
  g_edges = 0;
  attachInterrupt(MODULE_PIN_DIO1, countEdge, RISING);
  send({0x89, 0x7F});
  EXPECT_EQ(digitalRead(MODULE_PIN_BUSY), HIGH);  // high when the transfer returns
  send({0xC5});                                   // a scan always ends with DIO1 rising
  uint64_t end = platform::monotonicMillis() + WAIT_MS;
  // tobu_idle sleeps until a wake or 100 ms, and gpioIdle polls the pins and calls the handler. If
  // WAIT_MS runs out, the count of 0 fails the check below.
  while (g_edges == 0 && platform::monotonicMillis() < end) {
    tobu_idle(100);
    gpioIdle();
  }
  EXPECT_EQ(g_edges, 1);
  detachInterrupt(MODULE_PIN_DIO1);
}

// A driver waits on BUSY by reading it and yielding: through a calibration's milliseconds the wait
// sleeps until the library reports the fall, a few times at most, instead of reading it over and over.
TEST_F(Binding, AWaitOnBusySleepsUntilTheFall) {
  send({0x80, 0x00});
  send({0x89, 0x7F});
  ASSERT_EQ(digitalRead(MODULE_PIN_BUSY), HIGH);
  int waits = 0;
  uint64_t end = platform::monotonicMillis() + WAIT_MS;
  while (digitalRead(MODULE_PIN_BUSY) == HIGH && platform::monotonicMillis() < end) {
    waitWhileChipBusy();
    waits++;
  }
  EXPECT_EQ(digitalRead(MODULE_PIN_BUSY), LOW);
  EXPECT_LE(waits, 100);  // each wait ends at the fall or after milliseconds; a spin makes thousands
}

TEST(BindingFailure, NoMediumEndsTheProcessNamingTheEther) {
  // This style starts the test program anew for the child, so init does not meet the state a
  // Binding test left in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("TAMRIN_ETHER");
        setenv("TAMRIN_BIND_ADDR", "256.0.0.1", 1);
        native_radio_backend_init();
      },
      ::testing::ExitedWithCode(1), "\\[simradio\\] could not open the link to the ether at \\(none\\)");
  // The bad bind address set in the first child does not reach this one, so the failure here comes
  // from the silent ether.
  EXPECT_EXIT(
      {
        setenv("TAMRIN_ETHER", "127.0.0.1:1", 1);  // nobody answers there
        native_radio_backend_init();
      },
      ::testing::ExitedWithCode(1),
      "\\[simradio\\] could not open the link to the ether at 127\\.0\\.0\\.1:1");
}

TEST(BindingFailure, AMovedPinIsWarnedAbout) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 3 means that the moved pin was bound as asked in spite of the warning; 4 means it
  // was not. Both differ from the 1 of a failed start-up.
  EXPECT_EXIT(
      {
        unsetenv("TAMRIN_ETHER");
        setenv("SIMRADIO_PIN_DIO1", "7", 1);
        native_radio_backend_init();
        exit(gpioPin(7) && std::string(gpioPin(7)->getName()) == "DIO1" ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "SIMRADIO_PIN_DIO1=7, but the radio module uses pin 4");
}

}  // namespace
