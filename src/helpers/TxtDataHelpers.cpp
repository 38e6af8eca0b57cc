/*
 * Bounded string copies that leave dest terminated whenever buf_sz is not 0.
 */
#include "TxtDataHelpers.h"

#include <cstring>

void StrHelper::strncpy(char* dest, const char* src, size_t buf_sz) {
  if (buf_sz == 0) return;
  size_t n = 0;
  // The n + 1 reserves the terminator: "hello" with buf_sz 4 becomes "hel".
  while (n + 1 < buf_sz && src[n]) {
    dest[n] = src[n];
    n++;
  }
  dest[n] = 0;
}

void StrHelper::strzcpy(char* dest, const char* src, size_t buf_sz) {
  if (buf_sz == 0) return;
  strncpy(dest, src, buf_sz);
  size_t n = strlen(dest);
  memset(dest + n, 0, buf_sz - n);
}
