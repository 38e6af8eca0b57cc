/*
 * Drains a stream without waiting, so a short or zero count is normal.
 */
#include "Stream.h"

size_t Stream::readBytes(uint8_t* buf, size_t len) {
  size_t n = 0;
  while (n < len && available() > 0) {
    int c = read();
    if (c < 0) break;
    buf[n++] = uint8_t(c);
  }
  return n;
}
