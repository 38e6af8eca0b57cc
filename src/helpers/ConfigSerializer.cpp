/*
 * Writes records as brace-and-key text and reads them back through one member list, structure(). A
 * save walks that list once, with def writing separator, key and value. A load feeds characters
 * through a state machine and runs the whole list again for every value, so that just the def
 * whose key path matches takes it. Both directions share a Context on the stack of saveSerial or
 * loadSerial, so def works only while one of them is running.
 */
#include "ConfigSerializer.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "TxtDataHelpers.h"
#include "Utils.h"

namespace {

// Reader states.
enum : uint8_t {
  // Must stay 0, the value rd_mode starts with in a new Context.
  BEFORE_DOCUMENT = 0,
  IN_KEY = 1,
  IN_VALUE = 2,
  IN_QUOTED = 3,
  AFTER_BACKSLASH = 4,
  AFTER_VALUE = 5,
  AFTER_CLOSE = 7
};

bool isSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
// Digits are not accepted, so a member's key must consist of letters and underscores or the saved
// file will not load.
bool isKeyChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isValueChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.'; }

// The C library's decimal conversion; callers cut the result to their member's width.
long parseInteger(const char* text) { return strtol(text, nullptr, 10); }

// Non-finite numbers count as absent, so that a damaged file cannot put NaN or infinity into a setting.
bool parseFinite(const char* text, double max_magnitude, double& out) {
  double d = strtod(text, nullptr);
  // The limit keeps the later narrowing to float in range: 1e39 exceeds FLT_MAX, so the member
  // keeps the value it had.
  if (!std::isfinite(d) || std::fabs(d) > max_magnitude) return false;
  out = d;
  return true;
}

}  // namespace

// ---- tokenizer ----

int ConfigSerializer::Context::nextChar() {
  if (pending) {
    char c = pending;
    pending = 0;
    return uint8_t(c);
  }
  return _f->read();
}

bool ConfigSerializer::Context::collect(char c, int max) {
  // The limits of 15 and 127 are one below the buffer sizes, leaving room for the NUL; a longer
  // token is an error, not cut.
  if (rd_len >= max) return false;
  rd_buf[rd_len++] = c;
  return true;
}

// Resets the length but not the text, so rd_buf stays readable until the next character is
// collected; loadSerial and valueFor rely on that.
ConfigSerializer::Context::Token ConfigSerializer::Context::endToken(uint8_t next_mode, Token token) {
  rd_buf[rd_len] = 0;
  rd_len = 0;
  rd_mode = next_mode;
  return token;
}

ConfigSerializer::Context::Token ConfigSerializer::Context::readNext() {
  for (;;) {
    int ch = nextChar();
    if (ch < 0) return END;
    Token token = scan(char(ch));
    if (token != NONE) return token;
  }
}

ConfigSerializer::Context::Token ConfigSerializer::Context::scan(char c) {
  switch (rd_mode) {
    case BEFORE_DOCUMENT:
      if (c == '{') {
        rd_mode = IN_KEY;
        return OPEN;
      }
      return isSpace(c) ? NONE : ERROR;
    case IN_KEY:
    case AFTER_CLOSE: return scanKey(c);
    case IN_VALUE: return scanValue(c);
    case IN_QUOTED: return scanQuoted(c);
    case AFTER_BACKSLASH: return scanEscape(c);
    case AFTER_VALUE: return scanAfterValue(c);
    default: return ERROR;
  }
}

ConfigSerializer::Context::Token ConfigSerializer::Context::scanKey(char c) {
  // After a closing brace the next member needs no comma.
  if (rd_mode == AFTER_CLOSE && rd_len == 0) {
    if (c == '}') return CLOSE;
    if (c == ',') {
      rd_mode = IN_KEY;
      return NONE;
    }
  }
  if (c == ':' && rd_len > 0) return endToken(IN_VALUE, KEY);
  if (isSpace(c) && rd_len == 0) return NONE;
  if (isKeyChar(c) && collect(c, KEY_MAX)) return NONE;
  return ERROR;
}

ConfigSerializer::Context::Token ConfigSerializer::Context::scanValue(char c) {
  if (rd_len == 0) {
    if (isSpace(c)) return NONE;
    if (c == '"') {
      rd_mode = IN_QUOTED;
      return NONE;
    }
    if (c == '{') {
      rd_mode = IN_KEY;
      return OPEN;
    }
  }
  if (isValueChar(c)) return collect(c, TOKEN_MAX) ? NONE : ERROR;
  if (rd_len > 0 && (c == ',' || c == '}' || isSpace(c))) {
    // The delimiter ends the value but also has its own meaning: in {sf:8} the brace first yields
    // VALUE 8, then, read again in AFTER_VALUE, yields CLOSE.
    pending = c;
    return endToken(AFTER_VALUE, VALUE);
  }
  return ERROR;
}

ConfigSerializer::Context::Token ConfigSerializer::Context::scanQuoted(char c) {
  if (c == '"') return endToken(AFTER_VALUE, VALUE);
  if (c == '\\') {
    rd_mode = AFTER_BACKSLASH;
    return NONE;
  }
  return collect(c, TOKEN_MAX) ? NONE : ERROR;
}

ConfigSerializer::Context::Token ConfigSerializer::Context::scanEscape(char c) {
  char literal;
  switch (c) {
    case 'n': literal = '\n'; break;
    case 'r': literal = '\r'; break;
    case '"':
    case '\\':
    case '/': literal = c; break;
    default: return ERROR;
  }
  if (!collect(literal, TOKEN_MAX)) return ERROR;
  rd_mode = IN_QUOTED;
  return NONE;
}

ConfigSerializer::Context::Token ConfigSerializer::Context::scanAfterValue(char c) {
  if (c == ',') {
    rd_mode = IN_KEY;
    return NONE;
  }
  if (c == '}') {
    rd_mode = AFTER_CLOSE;
    return CLOSE;
  }
  return isSpace(c) ? NONE : ERROR;
}

// ---- output ----

void ConfigSerializer::Context::put(const char* text) {
  size_t len = strlen(text);
  if (_f->write(reinterpret_cast<const uint8_t*>(text), len) != len) success = false;
}

void ConfigSerializer::Context::put(char c) {
  if (_f->write(uint8_t(c)) != 1) success = false;
}

// Fixed-point text the way the platform prints floating-point values: the magnitude rounded half up at
// the last digit, "nan", "inf", and "ovf" beyond what the integer part can hold.
void ConfigSerializer::Context::putFixed(double value, int digits) {
  if (value == 0) return put('0');
  if (std::isnan(value)) return put("nan");
  if (std::isinf(value)) return put("inf");
  if (value > 4294967040.0 || value < -4294967040.0) return put("ovf");
  if (value < 0) {
    put('-');
    value = -value;
  }
  double rounding = 0.5;
  for (int i = 0; i < digits; i++) rounding /= 10.0;
  // Rounding goes in before the split so that a carry reaches the integer part: with four digits
  // 1.99996 becomes 2.00001 and prints as 2.0000.
  value += rounding;
  unsigned long long int_part = (unsigned long long)value;
  double remainder = value - double(int_part);
  char buf[24];
  snprintf(buf, sizeof(buf), "%llu", int_part);
  put(buf);
  if (digits > 0) put('.');
  while (digits-- > 0) {
    remainder *= 10.0;
    unsigned digit = unsigned(remainder);
    put(char('0' + digit));
    remainder -= digit;
  }
}

// ---- record ----

bool ConfigSerializer::saveSerial(Stream& out) {
  Context ctx(out, WRITE);
  _context = &ctx;
  ctx.put('{');
  _first = true;
  structure();
  ctx.put('}');
  _context = nullptr;
  return ctx.success;
}

bool ConfigSerializer::loadSerial(Stream& in) {
  Context ctx(in, READ);
  _context = &ctx;
  Context::Token token;
  while ((token = ctx.readNext()) != Context::END && token != Context::ERROR) {
    if (token == Context::OPEN) {
      // Row 7 is the last one in _keys, so one more level would index past it.
      if (ctx.open_objects == Context::MAX_DEPTH) {
        ctx.success = false;
        break;
      }
      ctx.open_objects++;
    } else if (token == Context::CLOSE) {
      if (ctx.open_objects == 0) {
        ctx.success = false;
        break;
      }
      ctx.open_objects--;
    } else if (token == Context::KEY) {
      // Each depth keeps its latest key, so rows 1 to open_objects spell the path to the next
      // value. For {radio:{sf:8}} row 1 holds radio and row 2 sf.
      memcpy(ctx._keys[ctx.open_objects], ctx.rd_buf, sizeof(ctx._keys[0]));
    } else if (token == Context::VALUE) {
      // Members absent from the file keep what they held, unknown keys are skipped, and a repeated
      // key ends with its last value.
      _depth = 1;
      structure();
    }
  }
  // Text cut off inside an object ends with braces still open. A bare number that lost its
  // delimiter was never delivered, so no half-read number is assigned.
  if (token == Context::ERROR || ctx.open_objects != 0) ctx.success = false;
  _context = nullptr;
  return ctx.success;
}

const char* ConfigSerializer::valueFor(const char* key) const {
  if (_context->_op != READ || _depth != _context->open_objects) return nullptr;
  return strcmp(_context->_keys[_depth], key) == 0 ? _context->rd_buf : nullptr;
}

// The colon is left to the caller, which joins it to the start of the value. _first is held per
// record, so a nested object starts again without a comma.
void ConfigSerializer::writeKey(const char* key) {
  if (_first) {
    _first = false;
  } else {
    _context->put(',');
  }
  _context->put(key);
}

void ConfigSerializer::runNested(ConfigSerializer& nested) {
  nested._context = _context;
  nested._first = true;
  nested._depth = int8_t(_depth + 1);
  nested.structure();
  nested._context = nullptr;
}

void ConfigSerializer::def(const char* key, ConfigSerializer& nested) {
  if (_context->_op == WRITE) {
    writeKey(key);
    _context->put(":{");
    runNested(nested);
    // Entered when this key lies on the path to a deeper value. For the 8 in {radio:{sf:8}},
    // _depth 1 is below open_objects 2 and row 1 is radio, so the nested record runs at depth 2,
    // where its own sf matches.
    _context->put('}');
  } else if (_depth < _context->open_objects && strcmp(_context->_keys[_depth], key) == 0) {
    runNested(nested);
  }
}

void ConfigSerializer::def(const char* key, char* text, size_t capacity) {
  if (_context->_op == WRITE) {
    writeKey(key);
    _context->put(":\"");
    // scanEscape undoes these escapes, each counting as one character towards the 127 a token may
    // have; longer text would make the load fail.
    for (const char* p = text; *p; p++) {
      switch (*p) {
        case '\n': _context->put("\\n"); break;
        case '\r': _context->put("\\r"); break;
        case '"': _context->put("\\\""); break;
        case '\\': _context->put("\\\\"); break;
        default: _context->put(*p);
      }
    }
    _context->put('"');
  } else if (const char* v = valueFor(key)) {
    StrHelper::strzcpy(text, v, capacity);
  }
}

void ConfigSerializer::def(const char* key, uint8_t* bytes, size_t len) {
  if (_context->_op == WRITE) {
    writeKey(key);
    _context->put(":\"");
    // Chunks of 16 bytes keep the buffer small whatever len is: 40 bytes go out as 16, 16 and 8.
    // The 127-character token limit means a member of up to 63 bytes can be loaded again.
    for (size_t done = 0; done < len; done += 16) {
      char hex[2 * 16 + 1];
      mesh::Utils::toHex(hex, bytes + done, len - done < 16 ? len - done : 16);
      _context->put(hex);
    }
    _context->put('"');
  } else if (const char* v = valueFor(key)) {
    // A value of the wrong length leaves the member all zero.
    memset(bytes, 0, len);
    mesh::Utils::fromHex(bytes, int(len), v);
  }
}

template <typename T>
void ConfigSerializer::defInteger(const char* key, T& value) {
  if (_context->_op == WRITE) {
    char buf[24];
    if (std::is_signed<T>::value) {
      snprintf(buf, sizeof(buf), ":%lld", (long long)value);
    } else {
      snprintf(buf, sizeof(buf), ":%llu", (unsigned long long)value);
    }
    writeKey(key);
    _context->put(buf);
  } else if (const char* v = valueFor(key)) {
    // Narrowing to an unsigned type wraps instead of clamping: 300 read into a uint8_t becomes 44.
    value = T(parseInteger(v));
  }
}

void ConfigSerializer::def(const char* key, int32_t& value) { defInteger(key, value); }
void ConfigSerializer::def(const char* key, uint32_t& value) { defInteger(key, value); }
void ConfigSerializer::def(const char* key, int16_t& value) { defInteger(key, value); }
void ConfigSerializer::def(const char* key, uint16_t& value) { defInteger(key, value); }
void ConfigSerializer::def(const char* key, int8_t& value) { defInteger(key, value); }
void ConfigSerializer::def(const char* key, uint8_t& value) { defInteger(key, value); }

void ConfigSerializer::def(const char* key, bool& value) {
  if (_context->_op == WRITE) {
    writeKey(key);
    _context->put(value ? ":true" : ":false");
  } else if (const char* v = valueFor(key)) {
    value = strcmp(v, "true") == 0 || int(parseInteger(v)) != 0;
  }
}

void ConfigSerializer::def(const char* key, float& value) {
  if (_context->_op == WRITE) {
    writeKey(key);
    _context->put(':');
    _context->putFixed(value, 4);
  } else if (const char* v = valueFor(key)) {
    double d;
    if (parseFinite(v, FLT_MAX, d)) value = float(d);
  }
}

void ConfigSerializer::def(const char* key, double& value) {
  if (_context->_op == WRITE) {
    writeKey(key);
    _context->put(':');
    _context->putFixed(value, 6);
  } else if (const char* v = valueFor(key)) {
    double d;
    // DBL_MAX excludes no finite double, so here parseFinite's finiteness test decides alone.
    if (parseFinite(v, DBL_MAX, d)) value = d;
  }
}
