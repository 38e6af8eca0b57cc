#include "AdvertDataHelpers.h"

#include <cmath>
#include <cstring>

#include "helpers/LittleEndian.h"

namespace mesh {

// Byte length of the character that starts with `lead`, 0 if `lead` cannot start one.
static size_t utf8SequenceLength(uint8_t lead) {
  if (lead >= 0x01 && lead <= 0x7F) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The second byte's narrower range after leads that would otherwise allow overlong forms,
// surrogates or code points above U+10FFFF.
static bool secondByteAllowed(uint8_t lead, uint8_t second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0;
    case 0xED: return second <= 0x9F;
    case 0xF0: return second >= 0x90;
    case 0xF4: return second <= 0x8F;
    default: return true;
  }
}

size_t validUtf8PrefixLength(const char* text, size_t max_bytes) {
  if (text == nullptr) return 0;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  size_t accepted = 0;
  while (true) {
    size_t n = utf8SequenceLength(s[accepted]);
    if (n == 0 || accepted + n > max_bytes) break;
    // Continuation bytes are checked one at a time, so a terminator inside a character stops the
    // walk before anything beyond it is read.
    size_t k = 1;
    while (k < n && isUtf8Continuation(s[accepted + k])) k++;
    if (k < n) break;
    if (n > 1 && !secondByteAllowed(s[accepted], s[accepted + 1])) break;
    accepted += n;
  }
  return accepted;
}

}  // namespace mesh

// Degrees to millionths of a degree, truncated toward zero; values beyond the int32 range (only
// from a hand-edited setting) saturate instead of overflowing.
static int32_t toMicroDegrees(double degrees) {
  double scaled = std::trunc(degrees * 1000000.0);
  if (std::isnan(scaled)) return 0;
  if (scaled >= 2147483647.0) return INT32_MAX;
  if (scaled <= -2147483648.0) return INT32_MIN;
  return int32_t(scaled);
}

AdvertDataBuilder::AdvertDataBuilder(uint8_t adv_type, const char* name)
    : _type(adv_type), _has_loc(false), _name(name), _lat(0), _lon(0), _extra1(0), _extra2(0) {}

AdvertDataBuilder::AdvertDataBuilder(uint8_t adv_type, const char* name, double lat, double lon)
    : _type(adv_type),
      _has_loc(true),
      _name(name),
      _lat(toMicroDegrees(lat)),
      _lon(toMicroDegrees(lon)),
      _extra1(0),
      _extra2(0) {}

uint8_t AdvertDataBuilder::encodeTo(uint8_t* app_data) const {
  app_data[0] = _type;
  size_t pos = 1;
  if (_has_loc) {
    app_data[0] |= ADV_FLAG_LOCATION;
    putLE32(&app_data[pos], uint32_t(_lat));
    putLE32(&app_data[pos + 4], uint32_t(_lon));
    pos += 8;
  }
  if (_extra1 != 0) {
    app_data[0] |= ADV_FLAG_FEAT1;
    putLE16(&app_data[pos], _extra1);
    pos += 2;
  }
  if (_extra2 != 0) {
    app_data[0] |= ADV_FLAG_FEAT2;
    putLE16(&app_data[pos], _extra2);
    pos += 2;
  }
  size_t n = mesh::validUtf8PrefixLength(_name, MAX_ADVERT_DATA_BYTES - pos);
  if (n > 0) {
    app_data[0] |= ADV_FLAG_NAME;
    memcpy(&app_data[pos], _name, n);
    pos += n;
  }
  return uint8_t(pos);
}

AdvertDataParser::AdvertDataParser(const uint8_t* app_data, uint8_t app_data_len)
    : _flags(0), _valid(false), _name{0}, _lat(0), _lon(0), _extra1(0), _extra2(0) {
  if (app_data_len > MAX_ADVERT_DATA_BYTES) app_data_len = MAX_ADVERT_DATA_BYTES;
  if (app_data_len == 0) return;
  _flags = app_data[0];

  size_t pos = 1;
  size_t fixed_len =
      1 + (hasLatLon() ? 8 : 0) + (_flags & ADV_FLAG_FEAT1 ? 2 : 0) + (_flags & ADV_FLAG_FEAT2 ? 2 : 0);
  // Nothing is read from fields that run past the data.
  if (fixed_len > app_data_len) return;

  if (hasLatLon()) {
    _lat = int32_t(getLE32(&app_data[pos]));
    _lon = int32_t(getLE32(&app_data[pos + 4]));
    pos += 8;
  }
  if (_flags & ADV_FLAG_FEAT1) {
    _extra1 = getLE16(&app_data[pos]);
    pos += 2;
  }
  if (_flags & ADV_FLAG_FEAT2) {
    _extra2 = getLE16(&app_data[pos]);
    pos += 2;
  }
  if (_flags & ADV_FLAG_NAME) {
    size_t n = app_data_len - pos;  // at most 31, so the terminator always fits
    memcpy(_name, &app_data[pos], n);
    _name[n] = 0;
  }
  _valid = true;
}
