#pragma once
// Follows the fields a handler reads or writes against the layouts of its frame's code, so that a
// handler that strays from the protocol's table is caught wherever it runs: a test build stops at
// the first such field, other builds print it once.
#include <cstddef>
#include <cstdint>

#include "CompanionLayouts.h"

class FrameLayoutCheck {
 public:
  /// Follows nothing until started.
  FrameLayoutCheck() = default;
  /// Follows the layouts of `code` in `role` (several when a sub-code tells them apart).
  void start(FrameRole role, uint8_t code);
  bool active() const { return _count > 0; }
  /// One field of `width` bytes; `data` holds them (for sub-codes).
  void field(const uint8_t* data, size_t width);
  /// A frame is complete: every field it must hold was written.
  void complete() const;

 private:
  static constexpr size_t MAX_ALTERNATIVES = 3;
  struct Alternatives {
    const FrameLayout* layouts[MAX_ALTERNATIVES];
    size_t count;
  };
  /// The layouts of a code in a role, in the table's order.
  static const Alternatives& layoutsOf(FrameRole role, uint8_t code);
  struct Follower {
    const FrameLayout* layout;
    size_t at;
    bool alive;
  };
  /// Moves `f` past one field; false when the field does not fit the layout there.
  static bool advance(Follower& f, const uint8_t* data, size_t width);
  static bool mayEndAt(const Follower& f);
  void stray(const char* what, size_t width, size_t at) const;

  Follower _followers[MAX_ALTERNATIVES] = {};
  size_t _count = 0;
};
