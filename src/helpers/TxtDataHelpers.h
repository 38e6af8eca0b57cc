#pragma once
#include <cstddef>

/// Copies of names and texts into fixed fields.
class StrHelper {
 public:
  /// Copies at most buf_sz - 1 characters, stopping at src's terminator, then one terminator.
  /// A buf_sz of 0 writes nothing.
  static void strncpy(char* dest, const char* src, size_t buf_sz);
  /// The same copy, then zeros in the rest of the buf_sz-byte field.
  static void strzcpy(char* dest, const char* src, size_t buf_sz);
  /// How many bytes of text fit in room bytes without splitting a UTF-8 character.
  static size_t fittingLength(const char* text, size_t room);
};
