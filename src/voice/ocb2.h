#pragma once
// OCB2 authenticated encryption with AES-128 (Rogaway's OCB 2.0), the mode of Mumble's voice
// datagrams, with the two checks Mumble peers apply against the XEX* forgeries of OCB2
// (Inoue, Iwata, Minematsu, Poettering, eprint 2019/311, section 9). The AES block function is
// OpenSSL's.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

namespace parlotta::voice {

inline constexpr std::size_t aesBlockSize = 16;
using AesBlock = std::array<std::uint8_t, aesBlockSize>;

// What encryption does with a critical plaintext: one whose last full block before the final
// part has its first 15 bytes zero, the block a forger needs.
enum class CriticalBlock {
  flipBit,  // flip the lowest bit of the block's first byte, so the peer receives that change
  refuse,   // report it and encrypt as given (to produce a forgery's material in tests)
};

class Ocb2Aes128 {
 public:
  // Fails only when OpenSSL cannot set up AES-128.
  static Result<Ocb2Aes128> create(const AesBlock& key);

  // Encrypts `plain` into `cipher` (the same size) under `nonce` and gives the full tag.
  // False when the sizes differ, when an AES call fails, or when the plaintext held a critical
  // block and `critical` says refuse (the output is then the plain OCB2 encryption of the
  // given bytes).
  bool encrypt(std::span<const std::uint8_t> plain, std::span<std::uint8_t> cipher,
               const AesBlock& nonce, AesBlock& tag,
               CriticalBlock critical = CriticalBlock::flipBit);

  // Decrypts `cipher` into `plain` (the same size) and gives the tag the packet should carry.
  // False when the sizes differ, when an AES call fails, or when the final block decrypts to
  // its own offset in the first 15 bytes (the mark of a forgery); a true result still needs
  // the tag compared.
  bool decrypt(std::span<const std::uint8_t> cipher, std::span<std::uint8_t> plain,
               const AesBlock& nonce, AesBlock& tag);

 private:
  struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
  };
  using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

  Ocb2Aes128(Context encrypt, Context decrypt);

  // One AES block each way; a failure is remembered in failed_ until the next operation.
  AesBlock forward(const AesBlock& in);
  AesBlock inverse(const AesBlock& in);

  Context encryptContext_;
  Context decryptContext_;
  bool failed_ = false;
};

}  // namespace parlotta::voice
