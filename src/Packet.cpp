#include "Packet.h"

#include <SHA256.h>

#include <cstring>

namespace mesh {

Packet::Packet() : header(0), payload_len(0), path_len(0), transport_codes{0, 0}, _snr(0) {}

bool Packet::isValidPathLen(uint8_t path_len) {
  return pathHashSize(path_len) != 4 && pathByteLen(path_len) <= MAX_PATH_BYTES;
}

size_t Packet::writePath(uint8_t* dest, const uint8_t* src, uint8_t path_len) {
  int n = pathByteLen(path_len);
  if (n > MAX_PATH_BYTES) return 0;
  if (n > 0) memcpy(dest, src, size_t(n));  // an empty path may come with no buffer at all
  return size_t(n);
}

uint8_t Packet::copyPath(uint8_t* dest, const uint8_t* src, uint8_t path_len) {
  writePath(dest, src, path_len);
  return path_len;
}

int Packet::getRawLength() const {
  return 2 + getPathByteLen() + payload_len + (hasTransportCodes() ? 4 : 0);
}

uint8_t Packet::writeTo(uint8_t* dest) const {
  uint8_t i = 0;
  dest[i++] = header;
  if (hasTransportCodes()) {
    for (uint16_t code : transport_codes) {
      dest[i++] = uint8_t(code);
      dest[i++] = uint8_t(code >> 8);
    }
  }
  dest[i++] = uint8_t(path_len);
  i += writePath(&dest[i], path, uint8_t(path_len));
  memcpy(&dest[i], payload, payload_len);
  return uint8_t(i + payload_len);
}

bool Packet::readFrom(const uint8_t* src, uint8_t len) {
  // Every read is checked against len first: these bytes come from storage or from the application.
  int i = 0;
  if (len < 1) return false;
  header = src[i++];
  if (hasTransportCodes()) {
    if (len < 5) return false;
    transport_codes[0] = uint16_t(src[1] | (src[2] << 8));
    transport_codes[1] = uint16_t(src[3] | (src[4] << 8));
    i = 5;
  } else {
    transport_codes[0] = transport_codes[1] = 0;
  }
  if (i >= len) return false;
  uint8_t encoded_path_len = src[i++];
  if (!isValidPathLen(encoded_path_len)) return false;
  int path_bytes = pathByteLen(encoded_path_len);
  if (i + path_bytes >= len) return false;  // at least one payload byte must follow the path
  path_len = encoded_path_len;
  memcpy(path, &src[i], path_bytes);
  i += path_bytes;
  int n = len - i;
  if (n > MAX_PAYLOAD_BYTES) return false;
  payload_len = uint16_t(n);
  memcpy(payload, &src[i], n);
  return true;
}

void Packet::calculatePacketHash(uint8_t* hash) const {
  SHA256 sha;
  uint8_t type = getPayloadType();
  sha.update(&type, 1);
  if (type == PAYLOAD_TRACE) {
    // A trace's path grows by one SNR byte per hop, so each hop hashes differently.
    uint8_t len_bytes[2] = {uint8_t(path_len), uint8_t(path_len >> 8)};
    sha.update(len_bytes, sizeof(len_bytes));
  }
  sha.update(payload, payload_len);
  sha.finalize(hash, PACKET_HASH_BYTES);
}

}  // namespace mesh

uint16_t TransportKey::calcTransportCode(const mesh::Packet* packet) const {
  SHA256 sha;
  sha.resetHMAC(key, sizeof(key));
  uint8_t type = packet->getPayloadType();
  sha.update(&type, 1);
  sha.update(packet->payload, packet->payload_len);
  uint8_t mac[2];
  sha.finalizeHMAC(key, sizeof(key), mac, sizeof(mac));
  uint16_t code = uint16_t(mac[0] | (mac[1] << 8));
  // 0000 and FFFF are kept out of use.
  if (code == 0x0000) return 0x0001;
  if (code == 0xFFFF) return 0xFFFE;
  return code;
}

bool TransportKey::isNull() const {
  for (uint8_t b : key) {
    if (b != 0) return false;
  }
  return true;
}
