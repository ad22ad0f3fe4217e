/*
 * Checks appendVarint and readVarint against byte strings written out by hand, so an error shared
 * by writer and reader still shows. Values around the changes of encoded length go both ways, then
 * come inputs that must be refused and a read that must stop before a trailing byte.
 */
#include "voice/varint.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace parlotta::voice {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The span borrows the string's bytes, so the string must outlive it.
std::span<const std::uint8_t> view(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct VarintCase {
  std::int64_t value;
  std::string encoded;
};

TEST(Varint, EncodesShortestFormAndReadsItBack) {
  // The leading bits of the first byte give the form: 0x7F fits in one byte, 0x80 needs two.
  // Negatives are stored as their complement: -4 becomes 3 in the low bits of 0xFC, giving 0xFF,
  // while -5 becomes 4, which no longer fits and follows 0xF8 as its own varint.
  const std::vector<VarintCase> cases = {
      {0, bytes({0x00})},
      {0x7F, bytes({0x7F})},
      {0x80, bytes({0x80, 0x80})},
      {0x3FFF, bytes({0xBF, 0xFF})},
      {0x4000, bytes({0xC0, 0x40, 0x00})},
      {0x1FFFFF, bytes({0xDF, 0xFF, 0xFF})},
      {0x200000, bytes({0xE0, 0x20, 0x00, 0x00})},
      {0xFFFFFFF, bytes({0xEF, 0xFF, 0xFF, 0xFF})},
      {0x10000000, bytes({0xF0, 0x10, 0x00, 0x00, 0x00})},
      {0xFFFFFFFFll, bytes({0xF0, 0xFF, 0xFF, 0xFF, 0xFF})},
      {0x100000000ll, bytes({0xF4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00})},
      {-1, bytes({0xFC})},
      {-4, bytes({0xFF})},
      {-5, bytes({0xF8, 0x04})},
      {-0x100000000ll, bytes({0xF8, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF})},
      {std::numeric_limits<std::int64_t>::min(),
       bytes({0xF4, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out;
    appendVarint(out, c.value);
    EXPECT_EQ(out, c.encoded);
    auto read = readVarint(view(c.encoded));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->length, c.encoded.size());
  }
}

TEST(Varint, RefusesInputThatEndsEarlyOrNestsNegation) {
  // Apart from the empty input and the nested 0xF8, each stops one byte short: 0xC0 calls for two
  // more bytes and gets one.
  const std::vector<std::string> cases = {
      "",
      bytes({0x80}),
      bytes({0xC0, 0x00}),
      bytes({0xE0, 0x00, 0x00}),
      bytes({0xF0, 0x00, 0x00, 0x00}),
      bytes({0xF4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
      bytes({0xF8}),
      bytes({0xF8, 0xF8, 0x01}),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    EXPECT_FALSE(readVarint(view(c)).has_value());
  }
}

TEST(Varint, ReadsOnlyItsOwnBytes) {
  // The low six bits of 0x81 are the high part: 1 * 256 + 2 = 0x102. The 0x7F would be a valid
  // varint itself and must stay unread.
  const std::string input = bytes({0x81, 0x02, 0x7F});
  auto read = readVarint(view(input));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, 0x102);
  EXPECT_EQ(read->length, 2u);
}

}  // namespace
}  // namespace parlotta::voice
