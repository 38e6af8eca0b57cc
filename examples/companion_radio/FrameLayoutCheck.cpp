#include "FrameLayoutCheck.h"

#include <cstdio>
#include <cstdlib>

const FrameLayoutCheck::Alternatives& FrameLayoutCheck::layoutsOf(FrameRole role, uint8_t code) {
  // Every frame a handler reads or writes starts a check: the table is searched once, not per frame.
  static Alternatives index[size_t(FrameRole::Push) + 1][256] = {};
  static const bool built = [] {
    for (const FrameLayout& l : companion_layouts::LAYOUTS) {
      Alternatives& a = index[size_t(l.role)][l.code];
      if (a.count < MAX_ALTERNATIVES) a.layouts[a.count++] = &l;
    }
    return true;
  }();
  (void)built;
  return index[size_t(role)][code];
}

void FrameLayoutCheck::start(FrameRole role, uint8_t code) {
  const Alternatives& found = layoutsOf(role, code);
  for (_count = 0; _count < found.count; _count++) _followers[_count] = {found.layouts[_count], 0, true};
}

bool FrameLayoutCheck::advance(Follower& f, const uint8_t* data, size_t width) {
  const FrameLayout& l = *f.layout;
  for (;;) {
    if (f.at == l.count) {
      if (l.repeat_from < 0) return false;
      f.at = size_t(l.repeat_from);
    }
    const FieldSpec& spec = l.fields[f.at];
    switch (spec.kind) {
      case FieldSpec::VARIABLE: f.at++; return true;
      case FieldSpec::CONST:
        if (width != 1 || data == nullptr || data[0] != spec.value) return false;
        f.at++;
        return true;
      case FieldSpec::FIXED:
        if (width != spec.width) return false;
        f.at++;
        return true;
      case FieldSpec::CONDITIONAL:
        f.at++;
        if (width == spec.width) return true;
        continue;  // absent from this frame
    }
  }
}

bool FrameLayoutCheck::mayEndAt(const Follower& f) {
  const FrameLayout& l = *f.layout;
  if (f.at >= l.optional_from) return true;
  if (l.repeat_from >= 0 && f.at == size_t(l.repeat_from)) return true;
  for (size_t i = f.at; i < l.count; i++)
    if (l.fields[i].kind != FieldSpec::VARIABLE && l.fields[i].kind != FieldSpec::CONDITIONAL) return false;
  return true;
}

void FrameLayoutCheck::field(const uint8_t* data, size_t width) {
  if (_count == 0) return;
  bool any = false;
  for (size_t i = 0; i < _count; i++) {
    Follower& f = _followers[i];
    if (f.alive) f.alive = advance(f, data, width);
    any = any || f.alive;
  }
  if (any) return;
  stray("a field that is not in its layout", width, _followers[0].at);
  _count = 0;  // one report per frame
}

void FrameLayoutCheck::complete() const {
  if (_count == 0) return;
  for (size_t i = 0; i < _count; i++)
    if (_followers[i].alive && mayEndAt(_followers[i])) return;
  stray("a frame that ends before its layout does", 0, _followers[0].at);
}

void FrameLayoutCheck::stray(const char* what, size_t width, size_t at) const {
  fprintf(stderr, "companion frame %s: %s (%zu bytes, at field %zu)\n", _followers[0].layout->name, what, width, at);
#ifdef OMBRIX_STRICT_FRAME_LAYOUTS
  abort();
#endif
}
