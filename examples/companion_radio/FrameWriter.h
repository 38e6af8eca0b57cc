#pragma once
// Builds a frame field by field. A field that would not fit the buffer is not written at all and
// leaves the writer overflowed, so a frame can never run past its buffer.
#include <cstddef>
#include <cstdint>

#include "FrameLayoutCheck.h"

class FrameWriter {
 public:
  FrameWriter(uint8_t* buf, size_t capacity) : _buf(buf), _capacity(capacity) {}

  const uint8_t* data() const { return _buf; }
  size_t length() const { return _len; }
  size_t room() const { return _capacity - _len; }
  bool overflowed() const { return _overflowed; }
  /// Holds the fields written from here on to the layout of `code` in `role`.
  void followLayout(FrameRole role, uint8_t code) { _layout.start(role, code); }
  /// Checks that the frame holds every field its layout requires.
  void checkComplete() const { _layout.complete(); }

  FrameWriter& u8(uint8_t v) { return bytes(&v, 1); }
  FrameWriter& i8(int8_t v) { return u8(uint8_t(v)); }
  FrameWriter& u16(uint16_t v);
  FrameWriter& i16(int16_t v) { return u16(uint16_t(v)); }
  FrameWriter& u32(uint32_t v);
  FrameWriter& i32(int32_t v) { return u32(uint32_t(v)); }
  FrameWriter& bytes(const void* src, size_t n);
  FrameWriter& zeros(size_t n);
  /// `text` in a field of `width` bytes, NUL-terminated and zero-padded (cut to width - 1).
  FrameWriter& fixedText(const char* text, size_t width);
  /// The room left as a field of `n` bytes for the caller to fill, or null (and overflowed).
  uint8_t* reserve(size_t n);

 private:
  uint8_t* take(size_t n);
  /// Takes `n` bytes, fills them and tells the layout check.
  template <typename Fill>
  FrameWriter& put(size_t n, Fill fill) {
    uint8_t* at = take(n);
    if (at != nullptr) {
      fill(at);
      _layout.field(at, n);
    }
    return *this;
  }

  uint8_t* _buf;
  size_t _capacity;
  size_t _len = 0;
  bool _overflowed = false;
  FrameLayoutCheck _layout;
};
