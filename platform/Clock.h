#pragma once
// The one reader of the system clock in a node process. Everything that needs the time (millis,
// the wall clock, idle time-outs, the simulated chip's timers) asks here, so that virtual time can
// replace this module's answers alone. It is a shared library, so that a process and the simulated
// chip library inside it read one clock.
#include <poll.h>

#include <cstdint>

namespace platform {

/// Monotonic time since an arbitrary fixed origin, in nanoseconds.
uint64_t monotonicNanos();

/// Monotonic time in milliseconds.
inline uint64_t monotonicMillis() { return monotonicNanos() / 1000000u; }

/// Monotonic time in microseconds.
inline uint64_t monotonicMicros() { return monotonicNanos() / 1000u; }

/// Host wall-clock time in whole seconds since 1970-01-01 UTC.
int64_t wallSeconds();

/// Host wall-clock time in microseconds since 1970-01-01 UTC.
int64_t wallMicros();

/// Blocks the calling thread for at least the given number of microseconds.
void sleepMicros(uint64_t us);

/// A descriptor for poll that becomes readable once the time set with armTimer has passed (a wait
/// on it ends on time, where poll's own time-out may overrun). -1 when none could be made.
int createTimer();
/// Makes the timer readable after after_ns nanoseconds; 0 disarms it. False on failure.
bool armTimer(int timer, uint64_t after_ns);

// ---- virtual time ----
// A simulated medium may own time. Its station link then enters virtual time on the thread that
// runs the node (the node thread): from then on the clock moves only as the medium allows, plus
// what the node thread spends itself (each reading of the clock and each sleep on that thread moves
// it on, so that busy waits make progress), and the node thread's waits are served by the link.

/// What serves the node thread's waits: the station link of a medium that owns time.
class VirtualTimeHost {
 public:
  virtual ~VirtualTimeHost() = default;
  /// Returns once the clock has reached deadline (monotonic nanoseconds; UINT64_MAX: none) or one
  /// of fds is readable (revents set as poll sets them), meanwhile doing what the medium asks.
  virtual void waitFor(uint64_t deadline, pollfd* fds, int nfds) = 0;
};

/// Each reading of the clock on the node thread moves virtual time on by this much.
constexpr uint64_t VIRTUAL_READ_NS = 1000;

/// From now on the calling thread is the node thread and time is the medium's: medium_now_ns is
/// the medium's time now and wall_at_zero_us the wall clock at its time 0. The monotonic clock
/// jumps ahead to a fixed reading, the same on every run.
void enterVirtualTime(VirtualTimeHost* host, uint64_t medium_now_ns, int64_t wall_at_zero_us);
bool virtualTime();
/// Whether time is virtual and the calling thread is the node thread.
bool onVirtualNodeThread();
/// The clock now, without moving it on (for the host).
uint64_t virtualNow();
/// Moves the clock on to the medium's time medium_ns, unless it is already past it.
void catchUpWithMedium(uint64_t medium_ns);
/// A monotonic time as the medium's time (UINT64_MAX stays).
uint64_t toMediumTime(uint64_t monotonic_ns);
/// Waits as poll(fds, nfds, until deadline) would, on the medium's time.
void virtualWait(uint64_t deadline, pollfd* fds, int nfds);

}  // namespace platform
