#include "FrameWriter.h"

#include <cstring>

#include "helpers/LittleEndian.h"
#include "helpers/TxtDataHelpers.h"

uint8_t* FrameWriter::reserve(size_t n) {
  if (_overflowed || n > room()) {
    _overflowed = true;
    return nullptr;
  }
  uint8_t* at = &_buf[_len];
  _len += n;
  return at;
}

FrameWriter& FrameWriter::bytes(const void* src, size_t n) {
  uint8_t* at = reserve(n);
  if (at != nullptr && n > 0) memcpy(at, src, n);
  return *this;
}

FrameWriter& FrameWriter::zeros(size_t n) {
  uint8_t* at = reserve(n);
  if (at != nullptr) memset(at, 0, n);
  return *this;
}

FrameWriter& FrameWriter::u16(uint16_t v) {
  uint8_t* at = reserve(2);
  if (at != nullptr) putLE16(at, v);
  return *this;
}

FrameWriter& FrameWriter::u32(uint32_t v) {
  uint8_t* at = reserve(4);
  if (at != nullptr) putLE32(at, v);
  return *this;
}

FrameWriter& FrameWriter::fixedText(const char* text, size_t width) {
  uint8_t* at = reserve(width);
  if (at != nullptr && width > 0) StrHelper::strzcpy(reinterpret_cast<char*>(at), text, width);
  return *this;
}
