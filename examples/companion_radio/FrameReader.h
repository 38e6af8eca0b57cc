#pragma once
// Reads the fields of a companion frame in order. A read past the frame's end takes nothing: it
// yields zeros (or no bytes), and the reader stays failed, so a handler can refuse the frame.
#include <cstddef>
#include <cstdint>

#include "FrameLayoutCheck.h"

class FrameReader {
 public:
  /// `frame` holds `len` bytes and has room for `capacity` >= len + 1 (a terminator for text).
  FrameReader(uint8_t* frame, size_t len, size_t capacity);

  uint8_t code() const { return _len > 0 ? _frame[0] : 0; }
  /// Holds the reads from here on to the layout of this command.
  void followLayout() { _layout.start(FrameRole::Command, code()); }
  size_t length() const { return _len; }
  size_t remaining() const { return _len - _pos; }
  bool failed() const { return _failed; }

  uint8_t u8();
  int8_t i8() { return int8_t(u8()); }
  uint16_t u16();
  uint32_t u32();
  int32_t i32() { return int32_t(u32()); }
  /// The next `n` bytes in place, or null (and failed) when the frame holds fewer.
  const uint8_t* bytes(size_t n);
  /// Copies the next `n` bytes; fewer left: fills `dest` with zeros instead.
  void bytesInto(void* dest, size_t n);
  void skip(size_t n) { bytes(n); }
  /// Everything left, `n` set to its length (possibly 0).
  const uint8_t* rest(size_t& n);
  /// Everything left as text, NUL-terminated in the spare byte past the frame.
  const char* restAsText();
  /// True when the next bytes are `word` (its terminator not included); consumes them.
  bool takeWord(const char* word);

 private:
  uint8_t* _frame;
  size_t _len;
  size_t _pos = 0;
  bool _failed = false;
  FrameLayoutCheck _layout;
};
