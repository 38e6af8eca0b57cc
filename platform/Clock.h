#pragma once
// The one reader of the system clock in a node process. Everything that needs the time (millis,
// the wall clock, idle time-outs, the simulated chip's timers) asks here, so that a virtual-time
// mode can replace this module alone.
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

}  // namespace platform
