/*
 * Encrypts and decrypts single blocks with nettle, using the two key schedules that setKey() must
 * prepare first.
 */
#include "AES128.h"

#include <sodium.h>

bool AES128::setKey(const uint8_t* key, size_t len) {
  if (len != KEY_SIZE) return false;
  aes128_set_encrypt_key(&_enc, key);
  aes128_invert_key(&_dec, &_enc);
  return true;
}

void AES128::encryptBlock(uint8_t* output, const uint8_t* input) {
  aes128_encrypt(&_enc, BLOCK_SIZE, output, input);
}

void AES128::decryptBlock(uint8_t* output, const uint8_t* input) {
  aes128_decrypt(&_dec, BLOCK_SIZE, output, input);
}

void AES128::clear() {
  // A plain memset could be optimised away when the destructor calls this.
  sodium_memzero(&_enc, sizeof(_enc));
  sodium_memzero(&_dec, sizeof(_dec));
}
