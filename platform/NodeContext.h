#pragma once
// What one node runs on: its clock, idle wait, file tree, pins, radio bus and companion endpoint.
// The Arduino functions (millis, delay, the pin functions, SPI, the file system) act on the
// current node's context. A process that is one node uses the process context throughout; a host
// of several nodes gives each its own and makes it current while that node runs.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "Clock.h"
#include "FS.h"
#include "GPIOPin.h"
#include "HardwareSerial.h"
#include "IdleWait.h"
#include "SPI.h"

namespace platform {

/// Where a node reads the time when it has a source of its own (a host of several nodes may give
/// each one). A node without one reads the process clock (Clock.h), as these defaults do, which is
/// virtual when a simulated medium owns time.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  /// Monotonic time in nanoseconds.
  virtual uint64_t monotonicNanos();
  virtual void sleepMicros(uint64_t us);
  /// Lets the time pass up to instant ns at once, where the source can (a clock that a host moves);
  /// false where it cannot, and the caller waits as it would on hardware.
  virtual bool passUntil(uint64_t) { return false; }
};

class NodeContext {
 public:
  /// On the process clock.
  NodeContext() = default;
  /// On a time source of its own.
  explicit NodeContext(TimeSource& time) : _time(&time) {}
  NodeContext(const NodeContext&) = delete;
  NodeContext& operator=(const NodeContext&) = delete;

  /// The node's monotonic time in nanoseconds.
  uint64_t nowNanos() { return _time ? _time->monotonicNanos() : platform::monotonicNanos(); }
  /// Lets the node's time pass (a node on the process clock sleeps).
  void sleepMicros(uint64_t us) { _time ? _time->sleepMicros(us) : platform::sleepMicros(us); }
  /// Moves the node's time on to instant ns at once where its time source can; false otherwise.
  bool passUntil(uint64_t ns) { return _time && _time->passUntil(ns); }
  /// Microseconds since this node first asked (the first reading is 0).
  uint64_t micros();
  uint64_t millis() { return micros() / 1000u; }
  /// Waits ms milliseconds, polling the pins meanwhile so interrupt handlers still run.
  void delay(unsigned long ms);

  IdleWait& idle() { return _idle; }
  /// The node's file tree (its root is the mount point its file system takes).
  fs::FS& files() { return _files; }
  GpioBank& pins() { return _pins; }
  /// The bus of the node's radio.
  SPIClass& spi() { return _spi; }

  /// The node's companion byte stream, once its endpoint has opened (null before).
  HardwareSerial* companion() const { return _companion; }
  void setCompanion(HardwareSerial* endpoint) { _companion = endpoint; }

  /// Where the node's console lines go: standard output unless given a file of its own.
  FILE* output() const { return _output ? _output : stdout; }
  void setOutput(FILE* out) { _output = out; }

  /// The state word of the node's radio that its interrupt callback marks (a plain function, which
  /// finds the node's own through the current context); null until the radio has begun.
  volatile uint8_t* interruptState() const { return _interrupt_state; }
  void setInterruptState(volatile uint8_t* state) { _interrupt_state = state; }

 private:
  static constexpr uint64_t NO_ORIGIN = UINT64_MAX;

  TimeSource* _time = nullptr;  // null: the process clock, read without a virtual call
  std::atomic<uint64_t> _origin_us{NO_ORIGIN};
  IdleWait _idle{*this};
  fs::FS _files;
  GpioBank _pins;
  SPIClass _spi;
  HardwareSerial* _companion = nullptr;
  FILE* _output = nullptr;
  volatile uint8_t* _interrupt_state = nullptr;
};

/// The process's own node context: built on first use, so that the long-lived objects built before
/// the process entry runs bind to it too, and kept for the life of the process.
NodeContext& processContext();
/// The node whose code runs now: the one made current last, else the process context.
NodeContext& current();
/// Makes node the current one (null: the process context again). Called by a host on the thread
/// that runs its nodes, before it runs one.
void makeCurrent(NodeContext* node);

/// Makes a node current for a scope, then the one current before.
class CurrentNode {
 public:
  explicit CurrentNode(NodeContext& node) : _before(&current()) { makeCurrent(&node); }
  ~CurrentNode() { makeCurrent(_before); }
  CurrentNode(const CurrentNode&) = delete;
  CurrentNode& operator=(const CurrentNode&) = delete;

 private:
  NodeContext* _before;
};

}  // namespace platform
