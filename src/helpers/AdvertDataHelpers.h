#pragma once
#include <cstddef>
#include <cstdint>

#include "Mesh.h"

using mesh::MAX_ADVERT_DATA_BYTES;

// Node types: the low four bits of the flags byte (2, 4 and 5..15 carry no behaviour here).
constexpr uint8_t ADV_TYPE_NONE = 0;
constexpr uint8_t ADV_TYPE_CHAT = 1;
constexpr uint8_t ADV_TYPE_ROOM = 3;

// Presence bits of the flags byte; the fields follow in this order.
constexpr uint8_t ADV_FLAG_LOCATION = 0x10;
constexpr uint8_t ADV_FLAG_FEAT1 = 0x20;
constexpr uint8_t ADV_FLAG_FEAT2 = 0x40;
constexpr uint8_t ADV_FLAG_NAME = 0x80;

namespace mesh {

/// True for UTF-8 continuation bytes (0x80..0xBF).
inline bool isUtf8Continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

/// Length of the longest well-formed UTF-8 prefix of `text` that fits in `max_bytes`; a character is
/// never split. 0 for a null text.
size_t validUtf8PrefixLength(const char* text, size_t max_bytes);

}  // namespace mesh

/// Encodes the application data of an advert: flags and type, optional location, optional feature
/// values, optional name.
class AdvertDataBuilder {
  uint8_t _type;
  bool _has_loc;
  const char* _name;  // not owned; must outlive encodeTo
  int32_t _lat, _lon;
  uint16_t _extra1, _extra2;

 public:
  AdvertDataBuilder(uint8_t adv_type, const char* name);
  /// Location in degrees, kept in millionths of a degree (truncated toward zero).
  AdvertDataBuilder(uint8_t adv_type, const char* name, double lat, double lon);

  void setFeat1(uint16_t value) { _extra1 = value; }
  void setFeat2(uint16_t value) { _extra2 = value; }

  /// Writes into a buffer of at least MAX_ADVERT_DATA_BYTES; returns the length (1..32).
  uint8_t encodeTo(uint8_t* app_data) const;
};

/// Decodes advert application data at construction.
class AdvertDataParser {
  uint8_t _flags;
  bool _valid;
  char _name[MAX_ADVERT_DATA_BYTES];
  int32_t _lat, _lon;
  uint16_t _extra1, _extra2;

 public:
  /// `app_data_len` is at most MAX_ADVERT_DATA_BYTES; longer data is read only that far.
  AdvertDataParser(const uint8_t* app_data, uint8_t app_data_len);

  bool isValid() const { return _valid; }
  uint8_t getType() const { return _flags & 0x0F; }
  bool hasLatLon() const { return (_flags & ADV_FLAG_LOCATION) != 0; }
  int32_t getIntLat() const { return _lat; }
  int32_t getIntLon() const { return _lon; }
  bool hasName() const { return _name[0] != 0; }
  const char* getName() const { return _name; }
  uint16_t getFeat1() const { return _extra1; }
  uint16_t getFeat2() const { return _extra2; }
};
