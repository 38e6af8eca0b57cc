#pragma once
// A fixed-size first-in first-out byte queue; it never allocates.
#include <cstddef>
#include <cstdint>

template <size_t N>
class ByteRing {
 public:
  size_t size() const { return _count; }
  size_t space() const { return N - _count; }
  bool empty() const { return _count == 0; }

  /// Appends as many of the bytes as fit; returns how many that was.
  size_t push(const uint8_t* src, size_t len) {
    size_t n = len < space() ? len : space();
    for (size_t i = 0; i < n; i++) _buf[(_head + _count + i) % N] = src[i];
    _count += n;
    return n;
  }
  bool push(uint8_t c) { return push(&c, 1) == 1; }

  /// The oldest byte, or -1 when empty.
  int front() const { return _count ? _buf[_head] : -1; }
  /// Removes and returns the oldest byte, or -1 when empty.
  int pop() {
    if (!_count) return -1;
    uint8_t c = _buf[_head];
    _head = (_head + 1) % N;
    _count--;
    return c;
  }
  void clear() {
    _head = 0;
    _count = 0;
  }

 private:
  uint8_t _buf[N];
  size_t _head = 0;
  size_t _count = 0;
};
