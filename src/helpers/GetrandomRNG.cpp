/*
 * Fills a buffer from getrandom, asking again for whatever a call left unfilled.
 */
#include "GetrandomRNG.h"

#include <sys/random.h>

void GetrandomRNG::random(uint8_t* dest, size_t count) {
  size_t filled = 0;
  while (filled < count) {
    ssize_t n = getrandom(dest + filled, count - filled, 0);
    if (n > 0) filled += size_t(n);
  }
}
