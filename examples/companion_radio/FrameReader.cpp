#include "FrameReader.h"

#include <cstring>

#include "helpers/LittleEndian.h"

FrameReader::FrameReader(uint8_t* frame, size_t len, size_t capacity)
    : _frame(frame), _len(len < capacity ? len : capacity - 1) {
  _pos = _len > 0 ? 1 : 0;  // the code byte is read by the dispatcher
}

const uint8_t* FrameReader::bytes(size_t n) {
  if (n > remaining()) {
    _failed = true;
    _pos = _len;
    return nullptr;
  }
  const uint8_t* at = &_frame[_pos];
  _pos += n;
  _layout.field(at, n);
  return at;
}

void FrameReader::bytesInto(void* dest, size_t n) {
  const uint8_t* src = bytes(n);
  if (src != nullptr)
    memcpy(dest, src, n);
  else
    memset(dest, 0, n);
}

uint8_t FrameReader::u8() {
  const uint8_t* b = bytes(1);
  return b != nullptr ? b[0] : 0;
}

uint16_t FrameReader::u16() {
  const uint8_t* b = bytes(2);
  return b != nullptr ? getLE16(b) : 0;
}

uint32_t FrameReader::u32() {
  const uint8_t* b = bytes(4);
  return b != nullptr ? getLE32(b) : 0;
}

const uint8_t* FrameReader::rest(size_t& n) {
  n = remaining();
  return bytes(n);
}

const char* FrameReader::restAsText() {
  size_t n = 0;
  char* text = reinterpret_cast<char*>(const_cast<uint8_t*>(rest(n)));
  _frame[_len] = 0;
  return text;
}

bool FrameReader::takeWord(const char* word) {
  size_t n = strlen(word);
  if (n > remaining() || memcmp(&_frame[_pos], word, n) != 0) return false;
  bytes(n);
  return true;
}
