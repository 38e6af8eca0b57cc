#pragma once
#include <cstdint>

namespace mesh {

/// Wall clock in seconds since 1970-01-01 UTC.
class RTCClock {
 public:
  virtual ~RTCClock() = default;
  virtual uint32_t getCurrentTime() = 0;
  virtual void setCurrentTime(uint32_t time) = 0;
  /// Called once per main-loop pass.
  virtual void tick() {}

  /// The current time, but strictly greater than any value returned before, even within a second
  /// or after the clock was set back.
  uint32_t getCurrentTimeUnique();

 protected:
  uint32_t last_unique = 0;
};

}  // namespace mesh
