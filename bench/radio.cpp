// Radio adapter costs on the simulated chip (isolated medium): one reception pass with nothing
// pending, and one whole transmission, with the SPI transactions and bytes each takes.
#include <Arduino.h>
#include <SPI.h>
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "simradio_portduino.h"
#include "target.h"

namespace {

/// Counts what goes over the bus on its way to the chip.
class CountingChip : public SPIChip {
 public:
  explicit CountingChip(SPIChip* inner) : inner_(inner) {}
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool deassertCS) override {
    transactions++;
    bytes += len;
    return inner_->transfer(out, in, len, deassertCS);
  }
  uint64_t transactions = 0, bytes = 0;

 private:
  SPIChip* inner_;
};

CountingChip* bindRadio() {
  static CountingChip* counter = [] {
    unsetenv("TAMRIN_ETHER");
    gpioInit();
    native_radio_backend_init();
    auto* c = new CountingChip(SPI.chip());
    SpiAccess::install(SPI, c);
    if (!radio_init()) abort();
    radio_driver.begin();
    return c;
  }();
  return counter;
}

void reportBus(benchmark::State& state, CountingChip* bus, uint64_t t0, uint64_t b0) {
  state.counters["spi_transactions"] =
      benchmark::Counter(double(bus->transactions - t0), benchmark::Counter::kAvgIterations);
  state.counters["spi_bytes"] =
      benchmark::Counter(double(bus->bytes - b0), benchmark::Counter::kAvgIterations);
}

void BM_RecvRawNothingPending(benchmark::State& state) {
  CountingChip* bus = bindRadio();
  uint8_t buf[255];
  radio_driver.recvRaw(buf, sizeof(buf));  // arms reception
  uint64_t t0 = bus->transactions, b0 = bus->bytes;
  for (auto _ : state) benchmark::DoNotOptimize(radio_driver.recvRaw(buf, sizeof(buf)));
  reportBus(state, bus, t0, b0);
}
BENCHMARK(BM_RecvRawNothingPending);

/// The dispatcher's busy-channel test on a quiet channel (no threshold, no scan): one status read.
void BM_IsReceivingQuiet(benchmark::State& state) {
  CountingChip* bus = bindRadio();
  uint8_t buf[255];
  radio_driver.recvRaw(buf, sizeof(buf));
  uint64_t t0 = bus->transactions, b0 = bus->bytes;
  for (auto _ : state) benchmark::DoNotOptimize(radio_driver.isReceiving());
  reportBus(state, bus, t0, b0);
}
BENCHMARK(BM_IsReceivingQuiet);

/// Start, completion, finish and re-arming of reception; the time on air itself is not counted.
void BM_TransmitFrame(benchmark::State& state) {
  CountingChip* bus = bindRadio();
  // The fastest setting keeps the air time short; the driver's work does not depend on it.
  radio_driver.setParams(869.618f, 500.0f, 7, 5);
  uint8_t frame[255];
  for (size_t i = 0; i < sizeof(frame); i++) frame[i] = uint8_t(i);
  int len = int(state.range(0));
  uint8_t buf[255];
  radio_driver.recvRaw(buf, sizeof(buf));
  uint64_t t0 = bus->transactions, b0 = bus->bytes;
  for (auto _ : state) {
    if (!radio_driver.startSendRaw(frame, len)) state.SkipWithError("transmission refused");
    state.PauseTiming();
    while (!radio_driver.isSendComplete()) delay(1);
    state.ResumeTiming();
    radio_driver.onSendFinished();
    radio_driver.recvRaw(buf, sizeof(buf));
  }
  reportBus(state, bus, t0, b0);
  radio_driver.setParams(869.618f, 62.5f, 8, 5);
}
BENCHMARK(BM_TransmitFrame)->Arg(32)->Arg(255)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
