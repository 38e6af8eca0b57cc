/*
 * Hands out strictly increasing timestamps, running ahead of the clock when needed.
 */
#include "RTCClock.h"

namespace mesh {

uint32_t RTCClock::getCurrentTimeUnique() {
  uint32_t t = getCurrentTime();
  if (t > last_unique) {
    last_unique = t;
  } else {
    last_unique++;
  }
  return last_unique;
}

}  // namespace mesh
