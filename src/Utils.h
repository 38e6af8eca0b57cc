#pragma once
#include <cstddef>
#include <cstdint>

class Print;

inline constexpr int CIPHER_KEY_BYTES = 16;
inline constexpr int CIPHER_BLOCK_BYTES = 16;
inline constexpr int MAC_BYTES = 2;
// Bytes 0..15 are the AES-128 key, all 32 the HMAC key.
inline constexpr int SHARED_SECRET_BYTES = 32;

namespace mesh {

/// Symmetric primitives used on packets, and hex and text helpers.
class Utils {
 public:
  static constexpr const char* hex_chars = "0123456789ABCDEF";

  /// The first hash_len bytes (at most 32) of the SHA-256 of the message.
  static void sha256(uint8_t* hash, size_t hash_len, const uint8_t* msg, int msg_len);
  static void sha256(uint8_t* hash, size_t hash_len, const uint8_t* frag1, int frag1_len,
                     const uint8_t* frag2, int frag2_len);

  /// AES-128 (key: the first 16 secret bytes) block by block; a last partial block is zero-padded.
  /// Returns src_len rounded up to a multiple of 16.
  static int encrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);
  /// Decrypts whole blocks. Returns the byte count, or 0 when src_len is not a multiple of 16: no
  /// sender produces such input, and decrypting it would read past src and write past dest.
  static int decrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);

  /// Writes a 2-byte HMAC-SHA256 (keyed with all 32 secret bytes) of the ciphertext, then the
  /// ciphertext; returns 2 + src_len rounded up to 16.
  static int encryptThenMAC(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);
  /// Checks the MAC and decrypts; returns the plaintext length (a multiple of 16), or 0 when the input
  /// was not made with this secret or its ciphertext is not whole blocks.
  static int MACThenDecrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);

  /// Two upper-case hex digits per byte, then a NUL (2 * len + 1 characters).
  static void toHex(char* dest, const uint8_t* src, size_t len);
  static void printHex(Print& s, const uint8_t* src, size_t len);
  /// Decodes exactly 2 * dest_size hex digits (any case); false with dest untouched otherwise.
  /// A non-hex character counts as 0.
  static bool fromHex(uint8_t* dest, int dest_size, const char* src_hex);
  static bool isHexChar(char c);

  /// Splits text in place at separator into at most max_num parts; returns the number of parts.
  static int parseTextParts(char* text, const char* parts[], int max_num, char separator = ',');
};

}  // namespace mesh
