/*
 * Hashes, encrypts and authenticates packet bytes, converts bytes to and from hex, and splits
 * text. On the way out, encryptThenMAC encrypts first and then lets calcMAC cover the ciphertext;
 * on the way in, MACThenDecrypt recomputes that MAC and reaches decrypt only on a match. Each call
 * builds its own hash or cipher object, so nothing is carried between calls.
 */
#include "Utils.h"

#include <AES128.h>
#include <Print.h>
#include <SHA256.h>

#include <cstring>

namespace mesh {

void Utils::sha256(uint8_t* hash, size_t hash_len, const uint8_t* msg, int msg_len) {
  SHA256 sha;
  sha.update(msg, size_t(msg_len));
  sha.finalize(hash, hash_len);
}

// Gives the same hash as both fragments joined in one buffer, without the copy.
void Utils::sha256(uint8_t* hash, size_t hash_len, const uint8_t* frag1, int frag1_len, const uint8_t* frag2,
                   int frag2_len) {
  SHA256 sha;
  sha.update(frag1, size_t(frag1_len));
  sha.update(frag2, size_t(frag2_len));
  sha.finalize(hash, hash_len);
}

int Utils::encrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  if (src_len <= 0) return 0;
  AES128 aes;
  aes.setKey(shared_secret, CIPHER_KEY_BYTES);
  int done = 0;
  for (; src_len - done >= CIPHER_BLOCK_BYTES; done += CIPHER_BLOCK_BYTES) {
    aes.encryptBlock(&dest[done], &src[done]);
  }
  // For 20 input bytes the loop handles 16, then the last 4 go out with 12 zeros and 32 is
  // returned; dest needs that rounded-up room.
  if (done < src_len) {
    uint8_t last[CIPHER_BLOCK_BYTES] = {0};
    memcpy(last, &src[done], src_len - done);
    aes.encryptBlock(&dest[done], last);
    done += CIPHER_BLOCK_BYTES;
  }
  return done;
}

int Utils::decrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  if (src_len <= 0 || src_len % CIPHER_BLOCK_BYTES != 0) return 0;
  AES128 aes;
  aes.setKey(shared_secret, CIPHER_KEY_BYTES);
  for (int done = 0; done < src_len; done += CIPHER_BLOCK_BYTES) {
    aes.decryptBlock(&dest[done], &src[done]);
  }
  return src_len;
}

namespace {

void calcMAC(const uint8_t* shared_secret, uint8_t* mac, const uint8_t* data, int len) {
  SHA256 sha;
  sha.resetHMAC(shared_secret, SHARED_SECRET_BYTES);
  sha.update(data, size_t(len));
  sha.finalizeHMAC(shared_secret, SHARED_SECRET_BYTES, mac, MAC_BYTES);
}

}  // namespace

// The ciphertext is written behind a gap of MAC_BYTES, which calcMAC then fills, so 20 bytes of
// input need 34 in dest.
int Utils::encryptThenMAC(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  int enc_len = encrypt(shared_secret, &dest[MAC_BYTES], src, src_len);
  calcMAC(shared_secret, dest, &dest[MAC_BYTES], enc_len);
  return MAC_BYTES + enc_len;
}

int Utils::MACThenDecrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  // At least one byte must follow the MAC, so the bare 2-byte MAC made from an empty message also
  // yields 0.
  if (src_len <= MAC_BYTES) return 0;
  int enc_len = src_len - MAC_BYTES;
  // Whole blocks only: a partial last block comes only from a malformed or hostile packet, and
  // decrypting it would read past src and write past a dest sized for the received bytes.
  if (enc_len % CIPHER_BLOCK_BYTES != 0) return 0;
  uint8_t mac[MAC_BYTES];
  calcMAC(shared_secret, mac, &src[MAC_BYTES], enc_len);
  if (memcmp(mac, src, MAC_BYTES) != 0) return 0;
  // The padding zeros stay in the result, since the unpadded length is not carried: 20 bytes sent
  // come back as 32.
  return decrypt(shared_secret, dest, &src[MAC_BYTES], enc_len);
}

void Utils::toHex(char* dest, const uint8_t* src, size_t len) {
  for (size_t i = 0; i < len; i++) {
    *dest++ = hex_chars[src[i] >> 4];
    *dest++ = hex_chars[src[i] & 0x0F];
  }
  *dest = 0;
}

void Utils::printHex(Print& s, const uint8_t* src, size_t len) {
  for (size_t i = 0; i < len; i++) {
    s.print(hex_chars[src[i] >> 4]);
    s.print(hex_chars[src[i] & 0x0F]);
  }
}

namespace {

uint8_t hexVal(char c) {
  if (c >= '0' && c <= '9') return uint8_t(c - '0');
  if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
  return 0;
}

}  // namespace

bool Utils::fromHex(uint8_t* dest, int dest_size, const char* src_hex) {
  // The sign test comes first because a negative dest_size would wrap to a huge size_t in the
  // comparison.
  if (dest_size < 0 || strlen(src_hex) != size_t(dest_size) * 2) return false;
  for (int i = 0; i < dest_size; i++) {
    dest[i] = uint8_t((hexVal(src_hex[2 * i]) << 4) | hexVal(src_hex[2 * i + 1]));
  }
  return true;
}

bool Utils::isHexChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int Utils::parseTextParts(char* text, const char* parts[], int max_num, char separator) {
  int num = 0;
  char* sp = text;
  // "a,,b" yields "a", an empty part and "b", but a trailing separator adds no part: "a," yields
  // just one.
  while (*sp && num < max_num) {
    parts[num++] = sp;
    while (*sp && *sp != separator) sp++;
    if (*sp) *sp++ = 0;  // ends this part
  }
  // With all parts taken, the rest of the text is cut at its first separator too.
  while (*sp && *sp != separator) sp++;
  if (*sp) *sp = 0;
  return num;
}

}  // namespace mesh
