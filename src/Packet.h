#pragma once
#include <cstddef>
#include <cstdint>

// Sizes of the on-air format.
inline constexpr int MAX_PATH_BYTES = 64;
inline constexpr int MAX_PAYLOAD_BYTES = 184;
inline constexpr int MAX_PATH_HASH_COUNT = 63;
inline constexpr int PACKET_HASH_BYTES = 8;
inline constexpr int MAX_RAW_PACKET_BYTES = 1 + 4 + 1 + MAX_PATH_BYTES + MAX_PAYLOAD_BYTES;  // 254

// Route types (header bits 0-1).
inline constexpr uint8_t ROUTE_FLOOD_WITH_CODES = 0x00;
inline constexpr uint8_t ROUTE_FLOOD = 0x01;
inline constexpr uint8_t ROUTE_DIRECT = 0x02;
inline constexpr uint8_t ROUTE_DIRECT_WITH_CODES = 0x03;

// Payload types (header bits 2-5).
inline constexpr uint8_t PAYLOAD_REQUEST = 0x00;
inline constexpr uint8_t PAYLOAD_RESPONSE = 0x01;
inline constexpr uint8_t PAYLOAD_TEXT = 0x02;
inline constexpr uint8_t PAYLOAD_ACK = 0x03;
inline constexpr uint8_t PAYLOAD_ADVERT = 0x04;
inline constexpr uint8_t PAYLOAD_GROUP_TEXT = 0x05;
inline constexpr uint8_t PAYLOAD_GROUP_DATA = 0x06;
inline constexpr uint8_t PAYLOAD_ANON_REQUEST = 0x07;
inline constexpr uint8_t PAYLOAD_PATH_RETURN = 0x08;
inline constexpr uint8_t PAYLOAD_TRACE = 0x09;
inline constexpr uint8_t PAYLOAD_MULTIPART = 0x0A;
inline constexpr uint8_t PAYLOAD_CONTROL = 0x0B;
inline constexpr uint8_t PAYLOAD_RAW = 0x0F;

// Payload versions (header bits 6-7); only version 0 is ever sent or accepted from the radio.
inline constexpr uint8_t PAYLOAD_VER_1 = 0x00;

// Header field layout.
inline constexpr uint8_t PH_ROUTE_MASK = 0x03;
inline constexpr uint8_t PH_TYPE_SHIFT = 2;
inline constexpr uint8_t PH_TYPE_MASK = 0x0F;
inline constexpr uint8_t PH_VER_SHIFT = 6;

inline constexpr int TRANSPORT_KEY_BYTES = 16;

namespace mesh {

/// One radio packet in memory. The encoded form is: header, two little-endian transport codes (route
/// types 0 and 3 only), the path length byte, the path, then the payload up to the end of the frame.
class Packet {
 public:
  Packet();

  uint8_t header;
  uint16_t payload_len;
  uint16_t path_len;  // the encoded path length byte; only the low 8 bits are used
  uint16_t transport_codes[2];
  uint8_t path[MAX_PATH_BYTES];
  uint8_t payload[MAX_PAYLOAD_BYTES];
  int8_t _snr;  // quarter dB

  uint8_t getRouteType() const { return header & PH_ROUTE_MASK; }
  bool isRouteFlood() const {
    return getRouteType() == ROUTE_FLOOD || getRouteType() == ROUTE_FLOOD_WITH_CODES;
  }
  bool isRouteDirect() const {
    return getRouteType() == ROUTE_DIRECT || getRouteType() == ROUTE_DIRECT_WITH_CODES;
  }
  bool hasTransportCodes() const {
    return getRouteType() == ROUTE_FLOOD_WITH_CODES || getRouteType() == ROUTE_DIRECT_WITH_CODES;
  }
  uint8_t getPayloadType() const { return (header >> PH_TYPE_SHIFT) & PH_TYPE_MASK; }
  uint8_t getPayloadVer() const { return header >> PH_VER_SHIFT; }

  // Path length byte: bits 0-5 hash count, bits 6-7 hash size minus one.
  static uint8_t pathHashSize(uint8_t path_len) { return (path_len >> 6) + 1; }
  static uint8_t pathHashCount(uint8_t path_len) { return path_len & 0x3F; }
  static int pathByteLen(uint8_t path_len) { return pathHashCount(path_len) * pathHashSize(path_len); }

  uint8_t getPathHashSize() const { return pathHashSize(uint8_t(path_len)); }
  uint8_t getPathHashCount() const { return pathHashCount(uint8_t(path_len)); }
  int getPathByteLen() const { return pathByteLen(uint8_t(path_len)); }
  void setPathHashCount(uint8_t n) { path_len = (path_len & 0xC0) | (n & 0x3F); }
  void setPathHashSizeAndCount(uint8_t sz, uint8_t n) {
    path_len = uint16_t(((sz - 1) & 0x03) << 6) | (n & 0x3F);
  }

  /// True when the hash size is 1..3 and the path fits in MAX_PATH_BYTES.
  static bool isValidPathLen(uint8_t path_len);
  /// Copies the path described by path_len; copies nothing and returns 0 if it exceeds MAX_PATH_BYTES.
  static size_t writePath(uint8_t* dest, const uint8_t* src, uint8_t path_len);
  /// Copies the path and returns path_len itself, so a path and its length byte move in one statement.
  static uint8_t copyPath(uint8_t* dest, const uint8_t* src, uint8_t path_len);

  float getSNR() const { return float(_snr) / 4.0f; }

  /// Length of the encoded form.
  int getRawLength() const;
  /// Encodes into dest, which must hold getRawLength() bytes; returns the number of bytes written.
  uint8_t writeTo(uint8_t* dest) const;
  /// Decodes a stored or application-supplied encoding (at least one payload byte, any version).
  bool readFrom(const uint8_t* src, uint8_t len);

  /// The 8-byte hash of payload type and payload (plus the path length for traces) that the seen
  /// table keys on: the same packet heard along other routes hashes the same.
  void calculatePacketHash(uint8_t* hash) const;

  // A header of 0xFF (version 3) never comes from the radio, so it flags a packet not to be forwarded.
  // It overwrites the route and payload type: read those before a hook may mark the packet.
  void markDoNotRetransmit() { header = 0xFF; }
  bool isMarkedDoNotRetransmit() const { return header == 0xFF; }
};

}  // namespace mesh

/// A 16-byte region key that scopes a flood; all zero means no scope.
struct TransportKey {
  uint8_t key[TRANSPORT_KEY_BYTES];

  /// The scope code of a packet under this key: never 0x0000 nor 0xFFFF.
  uint16_t calcTransportCode(const mesh::Packet* packet) const;
  bool isNull() const;
};
