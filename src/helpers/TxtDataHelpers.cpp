/*
 * Bounds string copies to a buffer and cuts text between UTF-8 characters.
 */
#include "TxtDataHelpers.h"

#include <cstring>

#include "AdvertDataHelpers.h"

void StrHelper::strncpy(char* dest, const char* src, size_t buf_sz) {
  if (buf_sz == 0) return;
  size_t n = 0;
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

size_t StrHelper::fittingLength(const char* text, size_t room) {
  size_t n = strlen(text);
  if (n <= room) return n;
  // text[n] is the first byte left out: for "aé" and room 2 it is a continuation byte, so n drops
  // to 1.
  n = room;
  while (n > 0 && mesh::isUtf8Continuation(uint8_t(text[n]))) n--;
  return n;
}
