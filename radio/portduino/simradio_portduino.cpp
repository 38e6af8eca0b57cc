#include "simradio_portduino.h"

#include <Clock.h>
#include <NodeContext.h>
#include <WholeNumber.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "simradio.h"

namespace {

// The library's C API holds one chip per process, so its glue is the process node's alone.
simradio_t* s_chip = nullptr;
std::mutex s_mu;  // guards s_rises and s_dio1
unsigned s_rises = 0;
volatile int s_dio1 = 0;
/// The idle wait of the node the chip belongs to (bound with the chip), woken from the library's thread.
platform::IdleWait* s_idle = nullptr;

void wakeNode() { (s_idle ? *s_idle : platform::current().idle()).wake(); }

/// The bus device and the pins, kept for as long as the process uses the chip.
struct Binding {
  SimChip spi_chip;
  std::unique_ptr<NssPin> nss;
  std::unique_ptr<ResetPin> reset;
  std::unique_ptr<LevelPin> busy;
  std::unique_ptr<Dio1Pin> dio1;
};
Binding s_binding;

// BUSY falls the library reported, for a wait that sleeps until the next one.
std::mutex s_busy_mu;
std::condition_variable s_busy_fell;
unsigned s_busy_falls = 0;
/// Most commands keep BUSY high for 2 us: a fall this close is waited out on the clock, since a
/// sleep and its wake-up cost the thread more. Longer busy periods (mode changes, calibration) are
/// at least the library's 10 us, which it signals even to a driver that polls.
constexpr uint64_t BUSY_SPIN_NS = 10000;
/// A sleeping wait gives up this long after the fall was due, or after BUSY_WAIT_BOUND when no fall
/// is due (the chip sleeps), and lets the driver read the pin again: its own time-out must still
/// be reached.
constexpr auto BUSY_FALL_GRACE = std::chrono::milliseconds(1);
constexpr auto BUSY_WAIT_BOUND = std::chrono::milliseconds(5);

unsigned busyFalls() {
  std::lock_guard<std::mutex> lock(s_busy_mu);
  return s_busy_falls;
}

/// Sleeps until the library reports a BUSY fall after the `seen`-th, at most `bound`.
void sleepUntilBusyFalls(unsigned seen, std::chrono::nanoseconds bound) {
  std::unique_lock<std::mutex> lock(s_busy_mu);
  s_busy_fell.wait_for(lock, bound, [seen] { return s_busy_falls != seen; });
}

/// A pin number from the variable name (fallback when unset or empty). Anything but a whole number
/// of a pin that exists ends the process: atoi would make "abc" pin 0 without a word.
int pinNumber(const char* name, int fallback) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  long long pin;
  if (!platform::parseWholeNumber(v, 0, NUM_GPIOS - 1, pin)) {
    fprintf(stderr, "[simradio] %s=%s is not a pin number (a whole number from 0 to %d)\n", name, v,
            NUM_GPIOS - 1);
    exit(1);
  }
  return int(pin);
}

/// A pin moved away from the module's wiring leaves the driver without interrupts or busy waits.
void warnIfRewired(const char* name, int pin, int module_pin) {
  if (pin != module_pin)
    fprintf(stderr, "[simradio] warning: %s=%d, but the radio module uses pin %d\n", name, pin, module_pin);
}

/// The station id: TAMRIN_NODE_ID as a whole number from 0 to 2147483647 (0 when unset or empty).
/// Anything else ends the process: atoi would make every mistyped id 0, and two stations with one
/// id lose each other's deliveries.
int stationId() {
  const char* v = getenv("TAMRIN_NODE_ID");
  if (!v || !*v) return 0;
  long long id;
  if (!platform::parseWholeNumber(v, 0, INT32_MAX, id)) {
    fprintf(stderr, "[simradio] TAMRIN_NODE_ID=%s is not a station id (a whole number from 0 to %d)\n", v,
            INT32_MAX);
    exit(1);
  }
  return int(id);
}

}  // namespace

void onPin(void*, int pin, int level) {
  if (pin == SIMRADIO_PIN_BUSY) {
    if (level) return;
    {
      std::lock_guard<std::mutex> lock(s_busy_mu);
      s_busy_falls++;
    }
    s_busy_fell.notify_all();
    return;
  }
  if (pin != SIMRADIO_PIN_DIO1) return;
  bool rose;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    rose = level && !s_dio1;
    if (rose) s_rises++;
    s_dio1 = level;
  }
  if (rose) wakeNode();
}

void native_radio_backend_init() {
  const char* ether = getenv("TAMRIN_ETHER");
  const char* bind = getenv("TAMRIN_BIND_ADDR");
  if (!bind || !*bind) bind = "127.0.0.1";
  if (simradio_station_open(stationId(), bind, ether ? ether : "") != 0) {
    fprintf(stderr, "[simradio] could not open the link to the ether at %s\n", ether ? ether : "(none)");
    exit(1);
  }
  s_chip = simradio_open(0, onPin, nullptr);
  if (!s_chip) {
    fprintf(stderr, "[simradio] could not open chip slot 0\n");
    exit(1);
  }
  s_idle = &platform::current().idle();
  s_dio1 = simradio_pin(s_chip, SIMRADIO_PIN_DIO1);
  SpiAccess::install(SPI, &s_binding.spi_chip);

  int nss = pinNumber("SIMRADIO_PIN_NSS", MODULE_PIN_NSS);
  int reset = pinNumber("SIMRADIO_PIN_RESET", MODULE_PIN_RESET);
  int busy = pinNumber("SIMRADIO_PIN_BUSY", MODULE_PIN_BUSY);
  int dio1 = pinNumber("SIMRADIO_PIN_DIO1", MODULE_PIN_DIO1);
  warnIfRewired("SIMRADIO_PIN_NSS", nss, MODULE_PIN_NSS);
  warnIfRewired("SIMRADIO_PIN_RESET", reset, MODULE_PIN_RESET);
  warnIfRewired("SIMRADIO_PIN_BUSY", busy, MODULE_PIN_BUSY);
  warnIfRewired("SIMRADIO_PIN_DIO1", dio1, MODULE_PIN_DIO1);
  s_binding.nss = std::make_unique<NssPin>(pin_size_t(nss));
  s_binding.reset = std::make_unique<ResetPin>(pin_size_t(reset));
  s_binding.busy = std::make_unique<LevelPin>(pin_size_t(busy));
  s_binding.dio1 = std::make_unique<Dio1Pin>(pin_size_t(dio1));
  gpioBind(s_binding.nss.get());
  gpioBind(s_binding.reset.get());
  gpioBind(s_binding.busy.get());
  gpioBind(s_binding.dio1.get());
}

int SimChip::transfer(const uint8_t* out, uint8_t* in, size_t len, bool) {
  if (out != in || !out) {
    simradio_transfer(s_chip, out, len, in);
    return 0;
  }
  // In place, as the bus exchanges its buffer: the chip answers into `in` while it reads `out`.
  sent_.assign(out, out + len);
  simradio_transfer(s_chip, sent_.data(), len, in);
  return 0;
}

void ResetPin::writePin(PinStatus level) {
  PinStatus before = level_;
  level_ = level;
  GPIOPin::writePin(level);
  if (before == LOW && level == HIGH) simradio_reset(s_chip);
}

PinStatus LevelPin::readPinHardware() { return simradio_pin(s_chip, SIMRADIO_PIN_BUSY) == 1 ? HIGH : LOW; }

void waitWhileChipBusy() {
  // On virtual time the node's waits are the medium's business.
  if (s_chip == nullptr || platform::virtualTime()) return;
  unsigned falls = busyFalls();  // taken first, so that a fall right after the read is not missed
  uint64_t falls_at = simradio_busy_until(s_chip);
  if (falls_at == 0) return;
  if (falls_at == UINT64_MAX) {
    sleepUntilBusyFalls(falls, BUSY_WAIT_BOUND);
    return;
  }
  uint64_t now = platform::monotonicNanos();
  if (falls_at <= now) return;
  if (falls_at - now > BUSY_SPIN_NS) {
    auto due = std::chrono::nanoseconds(falls_at - now) + BUSY_FALL_GRACE;
    sleepUntilBusyFalls(falls, std::min<std::chrono::nanoseconds>(due, BUSY_WAIT_BOUND));
    return;
  }
  // The clock alone: reading the pin would take the chip's lock on every turn.
  while (platform::monotonicNanos() < falls_at) {
  }
}

PinStatus Dio1Pin::readPinHardware() {
  unsigned rises;
  int level;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    rises = s_rises;
    level = s_dio1;
  }
  if (rises == seen_) {
    last_ = level ? HIGH : LOW;
    return last_;
  }
  if (last_ == HIGH) {
    last_ = LOW;
    wakeNode();  // the rise itself is reported on the next poll, which should come at once
    return LOW;
  }
  seen_ = rises;
  last_ = HIGH;
  return HIGH;
}
