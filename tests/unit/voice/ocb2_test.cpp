/*
 * Checks Ocb2Aes128 against fixed vectors, by round trips at many lengths, and with plaintexts
 * holding a block that the cipher treats specially. Decrypt writes both the plaintext and the tag
 * it computed, and it is the caller who compares that tag with the received one, so the tests look
 * at both. The CriticalBlock argument decides what encrypt does with a special block, refuse it or
 * flip one bit, and the two forgery tests run one construction under each setting.
 */
#include "voice/ocb2.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace parlotta::voice {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two digits make one byte. An empty string gives no bytes, as the zero-length case needs, and a
// lone last digit is dropped.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes counting(std::size_t length) {
  Bytes out(length);
  std::iota(out.begin(), out.end(), std::uint8_t{0});
  return out;
}

// The input must hold at least aesBlockSize bytes, since copy_n reads that many without checking;
// bytes beyond them are ignored.
AesBlock block(const Bytes& bytes) {
  AesBlock out{};
  std::copy_n(bytes.begin(), aesBlockSize, out.begin());
  return out;
}

Ocb2Aes128 cipherFor(const AesBlock& key) {
  auto cipher = Ocb2Aes128::create(key);
  EXPECT_TRUE(cipher.has_value());
  return std::move(*cipher);
}

// Serves as the key and in most tests as the nonce too, which keeps results repeatable. That is
// fit for tests alone: OCB needs a new nonce for each encryption under one key.
const AesBlock countingKey = block(counting(16));

struct KnownAnswer {
  std::size_t length;  // of the plaintext 00 01 02 ...
  std::string cipher;
  std::string tag;
};

// OCB 2.0 with AES-128, key and nonce 000102...0F (the test vectors of the OCB 2.0 draft).
TEST(Ocb2Aes128, MatchesTheKnownAnswers) {
  // Length 0 has no data and checks the tag alone; length 40 is two full blocks and a final part
  // of 8 bytes.
  const std::vector<KnownAnswer> cases = {
      {0, "", "BF3108130773AD5EC70EC69E7875A7B0"},
      {40, "F75D6BC8B4DC8D66B836A2B08B32A6369F1CD3C5228D79FD6C267F5F6AA7B231C7DFB9D59951AE9C",
       "9DB0CDF880F73E3E10D4EB3217766688"},
  };
  auto cipher = cipherFor(countingKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes plain = counting(c.length);
    Bytes encrypted(c.length);
    AesBlock tag;
    ASSERT_TRUE(cipher.encrypt(plain, encrypted, countingKey, tag));
    EXPECT_EQ(encrypted, fromHex(c.cipher));
    EXPECT_EQ(tag, block(fromHex(c.tag)));

    Bytes decrypted(c.length);
    AesBlock expected;
    ASSERT_TRUE(cipher.decrypt(encrypted, decrypted, countingKey, expected));
    EXPECT_EQ(decrypted, plain);
    EXPECT_EQ(expected, tag);
  }
}

TEST(Ocb2Aes128, DecryptsWhatItEncryptsAtEveryLengthAroundTheBlocks) {
  std::mt19937 random(7);
  auto cipher = cipherFor(countingKey);
  const AesBlock nonce = block(fromHex("F0E0D0C0B0A090807060504030201000"));
  // Runs from 0 to 49 bytes: empty, short final parts, the exact multiples 16, 32 and 48, and one
  // byte beyond. Random content matters, because a zero block before the final part would have a
  // bit flipped and would not come back equal.
  for (std::size_t length = 0; length <= 3 * aesBlockSize + 1; ++length) {
    SCOPED_TRACE(length);
    Bytes plain(length);
    for (auto& b : plain) b = static_cast<std::uint8_t>(random());
    Bytes encrypted(length);
    Bytes decrypted(length);
    AesBlock tag;
    AesBlock expected;
    ASSERT_TRUE(cipher.encrypt(plain, encrypted, nonce, tag));
    ASSERT_TRUE(cipher.decrypt(encrypted, decrypted, nonce, expected));
    EXPECT_EQ(decrypted, plain);
    EXPECT_EQ(expected, tag);
  }
}

// An empty flipped means that the plaintext has no critical block, so encrypt must accept it under
// either setting.
struct CriticalCase {
  std::string name;
  Bytes plain;
  std::optional<std::size_t> flipped;  // offset of the byte whose lowest bit is flipped
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A block is critical here when its first 15 bytes are zero and it stands right before the final
// part. The final part may itself be 16 bytes long: of 32 bytes the first block is the candidate,
// while of 34 bytes it is the second, at offset 16.
TEST(Ocb2Aes128, FlipsABitOfACriticalBlockBeforeTheFinalPart) {
  const Bytes zeros(16, 0);
  const Bytes lengthOf128 = concat({Bytes(15, 0), Bytes{0x80}});
  const Bytes nearlyZero = concat({Bytes(14, 0), Bytes{0x01}, Bytes{0x00}});
  const Bytes tail = counting(16);
  const std::vector<CriticalCase> cases = {
      {"length block, then a full final part", concat({lengthOf128, tail}), 0},
      {"zero block, then one byte", concat({zeros, Bytes{0x42}}), 0},
      {"second of two full blocks", concat({tail, zeros, Bytes{0x01, 0x02}}), 16},
      {"zero block, but not the last full one", concat({zeros, tail, tail}), std::nullopt},
      {"byte 14 set", concat({nearlyZero, tail}), std::nullopt},
      {"zero final part alone", zeros, std::nullopt},
  };
  auto cipher = cipherFor(countingKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes encrypted(c.plain.size());
    AesBlock tag;
    EXPECT_EQ(cipher.encrypt(c.plain, encrypted, countingKey, tag, CriticalBlock::refuse),
              !c.flipped.has_value());
    ASSERT_TRUE(cipher.encrypt(c.plain, encrypted, countingKey, tag));

    Bytes decrypted(c.plain.size());
    AesBlock expected;
    ASSERT_TRUE(cipher.decrypt(encrypted, decrypted, countingKey, expected));
    EXPECT_EQ(expected, tag);
    // The receiver gets the changed plaintext, not the original: the byte at the flipped offset
    // arrives as 01 instead of 00. The tag still matches because it was computed after the flip.
    Bytes received = c.plain;
    if (c.flipped) received[*c.flipped] ^= 1;
    EXPECT_EQ(decrypted, received);
  }
}

// The minimal forgery of OCB2 (Inoue and Minematsu): from the encryption of a length block M1
// and any M2, the single block C1 ^ M1 with the tag C2 ^ M2 authenticates under plain OCB2.
struct Forgery {
  Bytes cipher;
  AesBlock tag;
};

Forgery forgeFrom(Ocb2Aes128& cipher, const AesBlock& nonce, CriticalBlock critical) {
  const Bytes first = concat({Bytes(15, 0), Bytes{0x80}});
  const Bytes second = fromHex("00112233445566778899AABBCCDDEEFF");
  const Bytes plain = concat({first, second});
  Bytes encrypted(plain.size());
  AesBlock ignored;
  // The result is not checked: under refuse, encrypt returns false for this plaintext, yet the
  // unflipped ciphertext must have been written, or the tag built below would not match.
  cipher.encrypt(plain, encrypted, nonce, ignored, critical);
  Forgery forgery{Bytes(16), {}};
  // The final part is encrypted by xor with a pad, so xoring second back out leaves the pad
  // itself, whatever second holds.
  for (std::size_t i = 0; i < 16; ++i) {
    forgery.cipher[i] = encrypted[i] ^ first[i];
    forgery.tag[i] = encrypted[16 + i] ^ second[i];
  }
  return forgery;
}

TEST(Ocb2Aes128, RefusesTheForgeryThatAuthenticatesUnderPlainOcb2) {
  auto cipher = cipherFor(countingKey);
  const Forgery forgery = forgeFrom(cipher, countingKey, CriticalBlock::refuse);
  Bytes plain(forgery.cipher.size());
  AesBlock expected;
  // Comparing tags would not stop this message, since both are equal. The refusal comes through
  // decrypt's return value, so a caller has to check that as well as the tag.
  EXPECT_FALSE(cipher.decrypt(forgery.cipher, plain, countingKey, expected));
  EXPECT_EQ(expected, forgery.tag) << "the crafted forgery should carry a valid OCB2 tag";
}

TEST(Ocb2Aes128, FlippedCriticalBlockLeavesNoForgeryToMake) {
  auto cipher = cipherFor(countingKey);
  const Forgery forgery = forgeFrom(cipher, countingKey, CriticalBlock::flipBit);
  Bytes plain(forgery.cipher.size());
  AesBlock expected;
  // The return value is left aside because the tag is what counts. The block encrypted here began
  // with 01, so xoring with first no longer cancels it.
  cipher.decrypt(forgery.cipher, plain, countingKey, expected);
  EXPECT_NE(expected, forgery.tag);
}

TEST(Ocb2Aes128, RefusesBuffersOfDifferentSizes) {
  auto cipher = cipherFor(countingKey);
  Bytes plain(20);
  Bytes other(21);
  AesBlock tag;
  EXPECT_FALSE(cipher.encrypt(plain, other, countingKey, tag));
  EXPECT_FALSE(cipher.decrypt(other, plain, countingKey, tag));
}

}  // namespace
}  // namespace parlotta::voice
