#include "FrameWriter.h"

#include <cstring>

#include "helpers/LittleEndian.h"
#include "helpers/TxtDataHelpers.h"

uint8_t* FrameWriter::take(size_t n) {
  if (_overflowed || n > room()) {
    _overflowed = true;
    return nullptr;
  }
  uint8_t* at = &_buf[_len];
  _len += n;
  return at;
}

uint8_t* FrameWriter::reserve(size_t n) {
  uint8_t* at = take(n);
  if (at != nullptr) _layout.field(at, n);
  return at;
}

FrameWriter& FrameWriter::bytes(const void* src, size_t n) {
  return put(n, [&](uint8_t* at) {
    if (n > 0) memcpy(at, src, n);
  });
}

FrameWriter& FrameWriter::zeros(size_t n) {
  return put(n, [&](uint8_t* at) { memset(at, 0, n); });
}

FrameWriter& FrameWriter::u16(uint16_t v) {
  return put(2, [&](uint8_t* at) { putLE16(at, v); });
}

FrameWriter& FrameWriter::u32(uint32_t v) {
  return put(4, [&](uint8_t* at) { putLE32(at, v); });
}

FrameWriter& FrameWriter::fixedText(const char* text, size_t width) {
  return put(width, [&](uint8_t* at) {
    if (width > 0) StrHelper::strzcpy(reinterpret_cast<char*>(at), text, width);
  });
}
