#pragma once
#include <nettle/aes.h>

#include <cstddef>
#include <cstdint>

/// AES-128 single-block encryption and decryption.
class AES128 {
 public:
  static constexpr size_t KEY_SIZE = 16;
  static constexpr size_t BLOCK_SIZE = 16;

  AES128() = default;
  ~AES128() { clear(); }
  AES128(const AES128&) = delete;
  AES128& operator=(const AES128&) = delete;

  size_t keySize() const { return KEY_SIZE; }
  size_t blockSize() const { return BLOCK_SIZE; }

  /// Only 16-byte keys are accepted.
  bool setKey(const uint8_t* key, size_t len);
  void encryptBlock(uint8_t* output, const uint8_t* input);
  void decryptBlock(uint8_t* output, const uint8_t* input);
  /// Wipes the key schedules.
  void clear();

 private:
  aes128_ctx _enc{};
  aes128_ctx _dec{};
};
