// Drives the simulated SX1262 with arbitrary SPI transactions, resets and the passing of time, on
// an isolated medium (it hears nothing; what it transmits goes nowhere). The chip model runs on a
// clock the input advances, as the library runs it on the host's clock, so that every input is
// deterministic and a cold start or a calibration costs no real time. Beyond the sanitizers it
// checks that the pins read 0 or 1 and change as reported, that every transaction clocks in
// exactly its length, that time never runs backwards for the chip's events, and that a
// transmission carries at most a full frame.
//
// Input: operations: [0x00..0xEF length 0..239][bytes] a transaction; 0xF0 checks the pins; 0xF1
// waits until BUSY is low; 0xF2 releases a reset pulse; 0xF3 [n] lets n x 64 us pass; 0xF4 runs
// until the next event.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Sx1262Chip.h"

using namespace simradio;

namespace {

constexpr uint8_t OP_PINS = 0xF0, OP_WAIT = 0xF1, OP_RESET = 0xF2, OP_PASS = 0xF3, OP_NEXT = 0xF4;
constexpr uint64_t PASS_STEP_NS = 64000;
constexpr int WAIT_EVENTS_MAX = 64;

void require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_chip_spi: %s\n", what);
    abort();
  }
}

/// The chip's surroundings: the pins as reported, and a medium that takes transmissions nowhere.
class IsolatedHost : public ChipHost {
 public:
  int level[3] = {0, 0, 0};
  bool known[3] = {false, false, false};

  void onPinChange(int pin, int value) override {
    require(pin == PIN_DIO1 || pin == PIN_BUSY, "a change of an unknown pin");
    require(value == 0 || value == 1, "a pin level other than 0 or 1");
    level[pin] = value;
    known[pin] = true;
  }
  void onTransmit(const AirFrame& frame) override {
    require(frame.len <= AIR_PAYLOAD_MAX, "a transmission longer than a frame");
  }
  void onTransmitCut(uint32_t, uint64_t) override {}
};

struct Run {
  IsolatedHost host;
  Sx1262Chip chip{host, 7};
  uint64_t now = 1000000;

  void advanceTo(uint64_t t) {
    require(t >= now, "time ran backwards");
    now = t;
    chip.advance(now);
    uint64_t next = chip.nextEvent();
    require(next == NEVER || next > now, "an event due now was left pending");
  }
  void checkPins() {
    for (int pin : {PIN_DIO1, PIN_BUSY}) {
      int v = chip.pin(pin);
      require(v == 0 || v == 1, "a pin reads other than 0 or 1");
      require(!host.known[pin] || host.level[pin] == v, "a pin changed without being reported");
    }
  }
  /// Runs to the next event (at once when it fell due between transactions); false when none.
  bool runToNextEvent() {
    uint64_t next = chip.nextEvent();
    if (next == NEVER) return false;
    advanceTo(next > now ? next : now);
    return true;
  }
  void waitWhileBusy() {
    for (int i = 0; i < WAIT_EVENTS_MAX && chip.pin(PIN_BUSY) == 1 && runToNextEvent(); i++) {
    }
  }
};

void writeSeed(const std::string& dir, const char* name, const std::vector<std::vector<uint8_t>>& ops) {
  std::string input;
  for (const auto& op : ops) {
    if (op[0] >= OP_PINS) {
      input.append(op.begin(), op.end());
      continue;
    }
    input.push_back(char(op.size()));
    input.append(op.begin(), op.end());
  }
  std::ofstream(dir + "/" + name, std::ios::binary) << input;
}

/// The commands a driver sends to bring up LoRa and then transmit, receive and scan.
void writeSeeds(const std::string& dir) {
  const std::vector<uint8_t> wait = {OP_WAIT}, pins = {OP_PINS}, pass = {OP_PASS, 200}, next = {OP_NEXT};
  const std::vector<std::vector<uint8_t>> setup = {
      {0x80, 0x00}, wait, {0x8A, 0x01}, wait, {0x96, 0x01}, wait, {0x89, 0x7F}, wait,
      {0x86, 0x36, 0x41, 0x99, 0x9A}, wait, {0x8B, 0x08, 0x04, 0x01, 0x00}, wait,
      {0x8C, 0x00, 0x10, 0x00, 0x20, 0x01, 0x00}, wait, {0x0D, 0x07, 0x40, 0x14, 0x24}, wait,
      {0x8E, 0x16, 0x04}, wait, {0x8F, 0x00, 0x80}, wait, {0x08, 0x02, 0x43, 0x02, 0x43, 0x00, 0x00, 0x00, 0x00},
      wait};
  auto with = [&](std::vector<std::vector<uint8_t>> tail) {
    std::vector<std::vector<uint8_t>> all = setup;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  writeSeed(dir, "transmit", with({{0x0E, 0x00, 'h', 'e', 'l', 'l', 'o'}, wait, {0x83, 0x00, 0x00, 0x00}, pins, pass, next,
                                   {0x12, 0x00, 0x00, 0x00}, {0x02, 0x03, 0xFF}, wait}));
  writeSeed(dir, "receive", with({{0x82, 0x00, 0x10, 0x00}, wait, pins, pass, next, pins, {0x13, 0x00, 0x00, 0x00},
                                  {0x14, 0x00, 0x00, 0x00, 0x00}, {0x15, 0x00, 0x00}, {0x1E, 0x00, 0x00, 0x00, 0x00}}));
  writeSeed(dir, "scan", with({{0x88, 0x03, 0x18, 0x0A, 0x00, 0x00, 0x00, 0x00}, wait, {0xC5}, wait, next, pins}));
  writeSeed(dir, "registers_sleep",
            {{0x1D, 0x03, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
             {0x0D, 0x08, 0xAC, 0x96},
             {0x1D, 0x08, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00},
             {0x84, 0x04},
             pins,
             pass,
             {0xC0, 0x00},
             wait,
             {OP_RESET},
             wait,
             {0xC0, 0x00},
             {0x17, 0x00, 0x00, 0x00},
             {0x11, 0x00}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("OMBRIX_FUZZ_SEED_DIR");
  if (dir != nullptr && *dir) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run run;
  run.chip.reset(run.now);
  run.waitWhileBusy();

  size_t pos = 0;
  while (pos < size) {
    uint8_t op = data[pos++];
    if (op == OP_PINS) {
      run.checkPins();
    } else if (op == OP_WAIT) {
      run.waitWhileBusy();
    } else if (op == OP_RESET) {
      run.chip.reset(run.now);
    } else if (op == OP_PASS) {
      uint64_t steps = pos < size ? data[pos++] : 1;
      run.advanceTo(run.now + steps * PASS_STEP_NS);
    } else if (op == OP_NEXT) {
      run.runToNextEvent();
    } else if (op < OP_PINS) {
      size_t len = op < size - pos ? op : size - pos;
      // A guard byte past the end catches a transaction that clocks in more than its length.
      std::vector<uint8_t> in(len + 1, 0xA5);
      run.chip.transfer(run.now, len ? data + pos : nullptr, len, in.data());
      require(in[len] == 0xA5, "a transaction clocked in past its length");
      pos += len;
      run.now += 1000;  // a transaction takes about a microsecond on the bus
    }
  }
  run.checkPins();
  return 0;
}
