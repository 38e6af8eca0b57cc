// Drives the simulated chip of a station on an isolated medium with arbitrary SPI transactions,
// pin reads and resets through the library's five calls. Each input starts from standby (after
// waiting out whatever the previous one left running). Beyond the sanitizers it checks that the
// pins read 0 or 1, that every transaction clocks in exactly its length, and that the pin
// callback reports only those two pins.
//
// Input: operations: [0x00..0xEF length 1..240][bytes] a transaction; 0xF0 reads the pins; 0xF1
// waits until BUSY is low (bounded); 0xF2 releases a reset pulse.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Clock.h"
#include "simradio.h"

namespace {

constexpr uint8_t OP_PINS = 0xF0, OP_WAIT = 0xF1, OP_RESET = 0xF2;
constexpr uint64_t WAIT_LIMIT_MS = 10;

void require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_chip_spi: %s\n", what);
    abort();
  }
}

void onPin(void*, int pin, int level) {
  require(pin == SIMRADIO_PIN_DIO1 || pin == SIMRADIO_PIN_BUSY, "a change of an unknown pin");
  require(level == 0 || level == 1, "a pin level other than 0 or 1");
}

simradio_t* chip() {
  static simradio_t* c = [] {
    require(simradio_station_open(9, "127.0.0.1", "") == 0, "the isolated station does not open");
    simradio_t* opened = simradio_open(0, onPin, nullptr);
    require(opened != nullptr, "the chip does not open");
    simradio_reset(opened);
    return opened;
  }();
  return c;
}

void waitWhileBusy(simradio_t* c) {
  uint64_t end = platform::monotonicMillis() + WAIT_LIMIT_MS;
  while (simradio_pin(c, SIMRADIO_PIN_BUSY) == 1 && platform::monotonicMillis() < end) platform::sleepMicros(20);
}

void writeSeed(const std::string& dir, const char* name, const std::vector<std::vector<uint8_t>>& ops) {
  std::string input;
  for (const auto& op : ops) {
    if (op.size() == 1 && op[0] >= OP_PINS) {
      input.push_back(char(op[0]));
      continue;
    }
    input.push_back(char(op.size()));
    input.append(op.begin(), op.end());
  }
  std::ofstream(dir + "/" + name, std::ios::binary) << input;
}

/// The commands a driver sends to bring up LoRa and then transmit, receive and scan.
void writeSeeds(const std::string& dir) {
  const std::vector<uint8_t> wait = {OP_WAIT}, pins = {OP_PINS};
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
  writeSeed(dir, "transmit", with({{0x0E, 0x00, 'h', 'e', 'l', 'l', 'o'}, wait, {0x83, 0x00, 0x00, 0x00}, pins,
                                   {0x12, 0x00, 0x00, 0x00}, {0x02, 0x03, 0xFF}, wait}));
  writeSeed(dir, "receive", with({{0x82, 0xFF, 0xFF, 0xFF}, wait, pins, {0x13, 0x00, 0x00, 0x00},
                                  {0x14, 0x00, 0x00, 0x00, 0x00}, {0x15, 0x00, 0x00}, {0x1E, 0x00, 0x00, 0x00, 0x00}}));
  writeSeed(dir, "scan", with({{0x88, 0x03, 0x18, 0x0A, 0x00, 0x00, 0x00, 0x00}, wait, {0xC5}, wait, pins}));
  writeSeed(dir, "registers_sleep",
            {{0x1D, 0x03, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
             {0x0D, 0x08, 0xAC, 0x96},
             {0x1D, 0x08, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00},
             {0x84, 0x04},
             pins,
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
  chip();
  const char* dir = getenv("OMBRIX_FUZZ_SEED_DIR");
  if (dir != nullptr && *dir) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  simradio_t* c = chip();
  waitWhileBusy(c);
  const uint8_t standby[2] = {0x80, 0x00};
  simradio_transfer(c, standby, sizeof(standby), nullptr);
  waitWhileBusy(c);

  size_t pos = 0;
  while (pos < size) {
    uint8_t op = data[pos++];
    if (op == OP_PINS) {
      int busy = simradio_pin(c, SIMRADIO_PIN_BUSY), dio1 = simradio_pin(c, SIMRADIO_PIN_DIO1);
      require((busy == 0 || busy == 1) && (dio1 == 0 || dio1 == 1), "a pin reads other than 0 or 1");
      require(simradio_pin(c, 7) == -1, "an unknown pin reads as a level");
    } else if (op == OP_WAIT) {
      waitWhileBusy(c);
    } else if (op == OP_RESET) {
      simradio_reset(c);
    } else if (op < OP_PINS) {
      size_t len = op < size - pos ? op : size - pos;
      // A guard byte past the end catches a transaction that clocks in more than its length.
      std::vector<uint8_t> in(len + 1, 0xA5);
      simradio_transfer(c, len ? data + pos : nullptr, len, in.data());
      require(in[len] == 0xA5, "a transaction clocked in past its length");
      pos += len;
    }
  }
  return 0;
}
