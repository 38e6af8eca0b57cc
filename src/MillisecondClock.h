#pragma once
#include <cstdint>

namespace mesh {

/// The dispatcher's clock: milliseconds from an arbitrary origin.
class MillisecondClock {
 public:
  virtual ~MillisecondClock() = default;
  virtual uint64_t getMillis() = 0;
};

}  // namespace mesh
