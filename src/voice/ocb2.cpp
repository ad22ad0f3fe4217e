/*
 * Encrypts and decrypts packets in OCB2 mode on top of single AES block calls. Both directions
 * start an offset from the encrypted nonce, double it for each block and sum the plaintext into a
 * checksum. Full blocks pass through AES between two XORs with the offset, the final part of 0 to
 * 16 bytes is XORed with a pad, and the tag is made from the last offset and the checksum. Both
 * directions also share the failure flag, so one object can serve only one call at a time.
 */
#include "voice/ocb2.h"

#include <openssl/err.h>

#include <algorithm>
#include <utility>

namespace parlotta::voice {

namespace {

// X as a 128-bit big-endian number times 2 in OCB's field: a left shift, and 0x87 into the
// last byte when the top bit falls out.
AesBlock times2(const AesBlock& x) {
  AesBlock out;
  const auto carry = static_cast<std::uint8_t>(x[0] >> 7);
  for (std::size_t i = 0; i + 1 < aesBlockSize; ++i) {
    out[i] = static_cast<std::uint8_t>((x[i] << 1) | (x[i + 1] >> 7));
  }
  // For example, 0x80 followed by fifteen zero bytes doubles to fifteen zero bytes followed by
  // 0x87.
  out[aesBlockSize - 1] = static_cast<std::uint8_t>((x[aesBlockSize - 1] << 1) ^ (carry * 0x87));
  return out;
}

AesBlock exclusiveOr(const AesBlock& a, const AesBlock& b) {
  AesBlock out;
  for (std::size_t i = 0; i < aesBlockSize; ++i) out[i] = a[i] ^ b[i];
  return out;
}

AesBlock times3(const AesBlock& x) { return exclusiveOr(times2(x), x); }

AesBlock load(std::span<const std::uint8_t> bytes) {
  AesBlock block;
  // Needs at least 16 bytes and ignores those after them, so callers can pass all that remains.
  std::copy_n(bytes.begin(), aesBlockSize, block.begin());
  return block;
}

// The final part's length in bits as a 128-bit big-endian number (at most 128, one byte).
AesBlock lengthBlock(std::size_t length) {
  // A part of 5 bytes gives 40 in the last byte, a full one 128. The other 15 bytes stay zero,
  // which is why the forgery checks leave out the last byte.
  AesBlock block{};
  block[aesBlockSize - 1] = static_cast<std::uint8_t>(length * 8);
  return block;
}

// The block a forger needs before the final part: the first 15 bytes zero, so that it equals
// some final part's length block.
bool isCritical(const AesBlock& block) {
  return std::all_of(block.begin(), block.end() - 1, [](std::uint8_t b) { return b == 0; });
}

Error openSslError(const char* operation) {
  // Takes the oldest queued error and clears the rest, so that a later failure is not reported
  // with a stale text.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return Error(std::string("aes-128 ") + operation + ": " + text);
}

}  // namespace

Result<Ocb2Aes128> Ocb2Aes128::create(const AesBlock& key) {
  Context encrypt(EVP_CIPHER_CTX_new());
  Context decrypt(EVP_CIPHER_CTX_new());
  if (!encrypt || !decrypt) return openSslError("context");
  // ECB gives the bare block function, without an IV; the chaining is done in this class.
  if (EVP_EncryptInit_ex(encrypt.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(decrypt.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1) {
    return openSslError("key setup");
  }
  // With padding on, OpenSSL holds back the latest block when decrypting, and inverse() would get
  // no output for its first block.
  EVP_CIPHER_CTX_set_padding(encrypt.get(), 0);
  EVP_CIPHER_CTX_set_padding(decrypt.get(), 0);
  return Ocb2Aes128(std::move(encrypt), std::move(decrypt));
}

Ocb2Aes128::Ocb2Aes128(Context encrypt, Context decrypt)
    : encryptContext_(std::move(encrypt)), decryptContext_(std::move(decrypt)) {}

AesBlock Ocb2Aes128::forward(const AesBlock& in) {
  AesBlock out{};
  int written = 0;
  // The context is never finalised: without padding, each 16-byte update gives its block at once
  // and leaves nothing for the next call.
  if (EVP_EncryptUpdate(encryptContext_.get(), out.data(), &written, in.data(), aesBlockSize) !=
          1 ||
      written != static_cast<int>(aesBlockSize)) {
    failed_ = true;
  }
  return out;
}

AesBlock Ocb2Aes128::inverse(const AesBlock& in) {
  AesBlock out{};
  int written = 0;
  if (EVP_DecryptUpdate(decryptContext_.get(), out.data(), &written, in.data(), aesBlockSize) !=
          1 ||
      written != static_cast<int>(aesBlockSize)) {
    failed_ = true;
  }
  return out;
}

bool Ocb2Aes128::encrypt(std::span<const std::uint8_t> plain, std::span<std::uint8_t> cipher,
                         const AesBlock& nonce, AesBlock& tag, CriticalBlock critical) {
  if (plain.size() != cipher.size()) return false;
  failed_ = false;
  bool accepted = true;
  AesBlock delta = forward(nonce);
  AesBlock checksum{};
  std::size_t offset = 0;
  // The strict comparison leaves the final part empty only for an empty plaintext: 32 bytes make
  // one full block and a final part of 16, 33 bytes make two full blocks and a final part of 1.
  for (; plain.size() - offset > aesBlockSize; offset += aesBlockSize) {
    AesBlock block = load(plain.subspan(offset));
    // Within the loop this means 17 to 32 bytes are left, so the final part follows this block.
    const bool lastFullBlock = plain.size() - offset <= 2 * aesBlockSize;
    if (lastFullBlock && isCritical(block)) {
      if (critical == CriticalBlock::refuse) {
        accepted = false;
      } else {
        // Done before the block is encrypted and summed, so the tag matches the changed plaintext
        // and the peer accepts it, reading 1 where the first byte was 0.
        block[0] ^= 1;
      }
    }
    delta = times2(delta);
    const AesBlock out = exclusiveOr(delta, forward(exclusiveOr(delta, block)));
    std::copy(out.begin(), out.end(), cipher.begin() + static_cast<std::ptrdiff_t>(offset));
    checksum = exclusiveOr(checksum, block);
  }

  const std::size_t length = plain.size() - offset;
  delta = times2(delta);
  const AesBlock pad = forward(exclusiveOr(delta, lengthBlock(length)));
  // The pad's own tail fills up a short part before it is summed: with 5 bytes left, bytes 5 to 15
  // of the block come from the pad. The receiver can compute the same tail.
  AesBlock last = pad;
  std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(offset), length, last.begin());
  checksum = exclusiveOr(checksum, last);
  for (std::size_t i = 0; i < length; ++i) cipher[offset + i] = pad[i] ^ last[i];

  // Tripling gives the tag an offset of its own, apart from the doubled ones used for the blocks.
  tag = forward(exclusiveOr(times3(delta), checksum));
  return accepted && !failed_;
}

bool Ocb2Aes128::decrypt(std::span<const std::uint8_t> cipher, std::span<std::uint8_t> plain,
                         const AesBlock& nonce, AesBlock& tag) {
  if (plain.size() != cipher.size()) return false;
  failed_ = false;
  // The nonce, the pad and the tag use the forward direction here too; only the full blocks need
  // inverse().
  AesBlock delta = forward(nonce);
  AesBlock checksum{};
  std::size_t offset = 0;
  for (; cipher.size() - offset > aesBlockSize; offset += aesBlockSize) {
    delta = times2(delta);
    const AesBlock block =
        exclusiveOr(delta, inverse(exclusiveOr(delta, load(cipher.subspan(offset)))));
    std::copy(block.begin(), block.end(), plain.begin() + static_cast<std::ptrdiff_t>(offset));
    checksum = exclusiveOr(checksum, block);
  }

  const std::size_t length = cipher.size() - offset;
  delta = times2(delta);
  const AesBlock pad = forward(exclusiveOr(delta, lengthBlock(length)));
  AesBlock last = pad;
  // Bytes past the length keep the pad's values, which rebuilds the very block that encrypt()
  // summed.
  for (std::size_t i = 0; i < length; ++i) last[i] = cipher[offset + i] ^ pad[i];
  checksum = exclusiveOr(checksum, last);
  std::copy_n(last.begin(), length, plain.begin() + static_cast<std::ptrdiff_t>(offset));

  // A forgery built from a critical block makes the final part decrypt to its own offset.
  const bool forged = std::equal(last.begin(), last.end() - 1, delta.begin());

  tag = forward(exclusiveOr(times3(delta), checksum));
  // The plaintext and the tag are already written when this is false, so the caller has to discard
  // them.
  return !forged && !failed_;
}

}  // namespace parlotta::voice
