/*
 * Exchanges bytes in place with the installed chip; the single-byte form goes through the buffer
 * form.
 */
#include "SPI.h"

#include <cstring>

uint8_t SPIClass::transfer(uint8_t data) {
  transfer(&data, 1);
  return data;
}

void SPIClass::transfer(void* buf, size_t count) {
  auto* bytes = static_cast<uint8_t*>(buf);
  if (!_chip) {
    memset(bytes, 0xFF, count);
    return;
  }
  _chip->transfer(bytes, bytes, count, true);
}
