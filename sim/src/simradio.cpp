// The library's six calls: one station link per process and the chip in slot 0 behind it.
#include "simradio.h"

#include <sys/random.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "AirPhysics.h"
#include "Clock.h"
#include "StationLink.h"
#include "Sx1262Chip.h"

using simradio::AirFrame;
using simradio::AirMessage;

struct simradio_chip final : simradio::ChipHost, simradio::LinkClient {
  explicit simradio_chip(uint64_t seed) : chip(*this, seed) {}

  // ChipHost: called with mu held.
  void onPinChange(int pin, int level) override { pending.push_back({pin, level}); }
  void onTransmit(const AirFrame& frame) override;
  void onTransmitCut(uint32_t seq, uint64_t on_air_ns) override;

  // LinkClient: called from the link's thread.
  void runDue(uint64_t now) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      bool was_busy = chip.pin(simradio::PIN_BUSY);
      uint64_t busy_end = chip.busyEnd();
      chip.advance(now);
      // A fall this thread finds long after its time went unread: the caller waits for callbacks.
      if (was_busy && !chip.pin(simradio::PIN_BUSY) && now > busy_end + POLL_GRACE_NS) polledFalls = 0;
      scheduleWake(true);
    }
    deliverPinChanges();
  }
  void deliver(const AirMessage& msg, uint64_t now) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      chip.arrive(now, msg.frame, msg.rssi, msg.snr);
      scheduleWake(true);
    }
    deliverPinChanges();
  }
  void cut(const AirMessage& msg, uint64_t now) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      chip.cutShort(now, msg.frame.sender, msg.frame.seq, msg.onAirNs);
      scheduleWake(true);
    }
    deliverPinChanges();
  }
  void setCaptureDb(double db) override {
    std::lock_guard<std::mutex> lock(mu);
    chip.setCaptureDb(db);
  }

  /// Tells the link when the chip next needs its thread; called with mu held after every change,
  /// so the link always holds the time of the chip's latest state. In real time a time already told
  /// is not told again, except from the link's own thread (`retell`), whose timer may have fired
  /// since: most calls change nothing, and each telling takes the link's lock.
  void scheduleWake(bool retell = false);
  /// Whether a pin change is queued or still being handed over; called with mu held. pending is
  /// cleared only once its last change has been delivered, so a caller that finds it empty has
  /// nothing to wait for (most calls change no pin and need not take notifyMu).
  bool undelivered() const { return !pending.empty(); }

  /// Hands queued pin changes to the callback in the order the chip made them, without holding mu
  /// (so the callback may read pins), and returns only once this caller's changes are delivered.
  void deliverPinChanges() {
    std::lock_guard<std::mutex> order(notifyMu);
    for (;;) {
      PinChange change;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (next == pending.size()) {
          pending.clear();
          next = 0;
          publishQuiet();
          return;
        }
        change = pending[next++];
      }
      if (cb) cb(user, change.pin, change.level);
    }
  }

  struct PinChange {
    int pin, level;
  };

  std::mutex mu;        // the chip and the queue of pin changes
  std::mutex notifyMu;  // one deliverer at a time, so changes arrive in order
  simradio::Sx1262Chip chip;
  std::vector<PinChange> pending;
  size_t next = 0;
  /// BUSY falls in a row that a BUSY read saw first (a fall the thread finds unread well after its
  /// time restarts the count). A caller that keeps seeing them first polls BUSY, as drivers do:
  /// from then on its falls come with its reads, and the thread does not wake for them.
  unsigned polledFalls = 0;
  bool pollsBusy() const { return polledFalls >= POLLED_FALLS_TRUSTED; }
  static constexpr unsigned POLLED_FALLS_TRUSTED = 16;
  /// How long after a fall a polling caller surely has read it.
  static constexpr uint64_t POLL_GRACE_NS = 100000;
  simradio_pin_cb cb = nullptr;
  void* user = nullptr;
  uint64_t toldWake = simradio::NEVER;
  bool told = false;

  /// In real time, a pin read before quietUntil finds no event due and so the levels below, and
  /// needs neither the lock nor the chip: most reads are of a BUSY that has not moved. Published
  /// with mu held after every change; 0 (no such reads) on virtual time, whose runs count every
  /// step, and while pin changes wait to be delivered, which a read must wait for.
  std::atomic<uint64_t> quietUntil{0};
  std::atomic<int> busyLevel{1};
  std::atomic<int> dio1Level{0};
  void publishQuiet();
  int quietLevel(int pin) const {
    return (pin == SIMRADIO_PIN_BUSY ? busyLevel : dio1Level).load(std::memory_order_relaxed);
  }
};

namespace {

// Created once and kept for the life of the process: the link's thread may run until exit.
std::mutex g_apiMu;
simradio::StationLink* g_link = nullptr;
simradio_t* g_chip = nullptr;

/// Gives the id back when the process ends normally (a reboot ends it with status 0 and the host
/// starts it again at once), so that the ether does not refuse the restarted station as a second
/// holder until the old membership expires.
struct LeaveAtExit {
  ~LeaveAtExit() {
    std::lock_guard<std::mutex> lock(g_apiMu);
    if (g_link) g_link->leave();
  }
} g_leaveAtExit;

uint64_t randomSeed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof(seed), 0) != ssize_t(sizeof(seed))) seed = platform::monotonicNanos();
  return seed;
}

}  // namespace

void simradio_chip::onTransmit(const AirFrame& frame) {
  if (g_link) g_link->transmit(frame);
}

void simradio_chip::publishQuiet() {
  if (!g_link || g_link->virtualTime() || undelivered()) {
    quietUntil.store(0, std::memory_order_release);
    return;
  }
  busyLevel.store(chip.pin(simradio::PIN_BUSY), std::memory_order_relaxed);
  dio1Level.store(chip.pin(simradio::PIN_DIO1), std::memory_order_relaxed);
  quietUntil.store(chip.nextEvent(), std::memory_order_release);
}

void simradio_chip::scheduleWake(bool retell) {
  publishQuiet();
  if (!g_link) return;
  uint64_t at = chip.nextWake(pollsBusy());
  // On virtual time every telling is part of the run (the link may read the clock), so all stay.
  if (told && at == toldWake && !retell && !g_link->virtualTime()) return;
  toldWake = at;
  told = true;
  g_link->wakeAt(at);
}

void simradio_chip::onTransmitCut(uint32_t seq, uint64_t on_air_ns) {
  if (g_link) g_link->transmitCut(seq, on_air_ns);
}

extern "C" {

int simradio_station_open(int id, const char* bind_addr, const char* ether_addr) {
  std::lock_guard<std::mutex> lock(g_apiMu);
  if (!g_link) g_link = new simradio::StationLink();
  if (g_chip) {
    std::lock_guard<std::mutex> chip_lock(g_chip->mu);
    g_chip->chip.clearAir();
    g_chip->told = false;
    g_chip->quietUntil.store(0, std::memory_order_release);
  }
  int rc = g_link->open(id, bind_addr ? bind_addr : "127.0.0.1", ether_addr ? ether_addr : "");
  if (rc == 0 && g_chip) g_chip->setCaptureDb(g_link->captureDb());
  return rc;
}

simradio_t* simradio_open(int slot, simradio_pin_cb cb, void* user) {
  std::lock_guard<std::mutex> lock(g_apiMu);
  if (slot != 0 || !g_link || !g_link->isOpen()) return nullptr;
  // On an ether that owns time, the chip's random numbers (and so the node's) are the ether's to
  // choose, so that a run can be repeated.
  if (!g_chip) g_chip = new simradio_t(g_link->virtualTime() ? g_link->virtualStart().seed : randomSeed());
  {
    std::lock_guard<std::mutex> order(g_chip->notifyMu);
    g_chip->cb = cb;
    g_chip->user = user;
  }
  g_chip->setCaptureDb(g_link->captureDb());
  g_link->setClient(g_chip);
  {
    std::lock_guard<std::mutex> chip_lock(g_chip->mu);
    g_chip->scheduleWake(true);
  }
  return g_chip;
}

int simradio_pin(simradio_t* chip, int pin) {
  if (!chip || (pin != SIMRADIO_PIN_DIO1 && pin != SIMRADIO_PIN_BUSY)) return -1;
  int level;
  bool changed;
  uint64_t now = platform::monotonicNanos();
  if (now < chip->quietUntil.load(std::memory_order_acquire)) return chip->quietLevel(pin);
  {
    // Due events run first, so a busy wait sees BUSY fall on time without waiting for the link's
    // thread to be scheduled; the thread then need not wake for that fall at all.
    std::lock_guard<std::mutex> lock(chip->mu);
    bool was_busy = chip->chip.pin(simradio::PIN_BUSY);
    chip->chip.advance(now);
    level = chip->chip.pin(pin);
    if (pin == SIMRADIO_PIN_BUSY && was_busy && !level &&
        chip->polledFalls < simradio_chip::POLLED_FALLS_TRUSTED)
      chip->polledFalls++;
    chip->scheduleWake();
    changed = chip->undelivered();
  }
  if (changed) chip->deliverPinChanges();
  return level;
}

uint64_t simradio_busy_until(simradio_t* chip) {
  if (!chip) return 0;
  std::lock_guard<std::mutex> lock(chip->mu);
  return chip->chip.pin(simradio::PIN_BUSY) ? chip->chip.busyEnd() : 0;
}

void simradio_transfer(simradio_t* chip, const uint8_t* out, size_t len, uint8_t* in) {
  if (!chip) return;
  bool changed;
  {
    std::lock_guard<std::mutex> lock(chip->mu);
    chip->chip.transfer(platform::monotonicNanos(), out, len, in);
    chip->scheduleWake();
    changed = chip->undelivered();
  }
  if (changed) chip->deliverPinChanges();
}

void simradio_reset(simradio_t* chip) {
  if (!chip) return;
  bool changed;
  {
    std::lock_guard<std::mutex> lock(chip->mu);
    chip->chip.reset(platform::monotonicNanos());
    chip->scheduleWake();
    changed = chip->undelivered();
  }
  if (changed) chip->deliverPinChanges();
}

}  // extern "C"
