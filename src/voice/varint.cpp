/*
 * Converts between signed 64-bit integers and a prefix-coded byte form of 1 to 9 bytes. The reader
 * tests the prefixes from the shortest run of one-bits to the longest, and the writer picks the
 * form by the size of the value. Negative numbers travel as their bitwise NOT when that is small,
 * which makes both functions call themselves once for the number inside.
 */
#include "voice/varint.h"

namespace parlotta::voice {
namespace {

// Reads `count` bytes after the first one as a big-endian number.
std::optional<std::uint64_t> readBigEndian(std::span<const std::uint8_t> bytes, std::size_t count) {
  // The extra 1 is the prefix byte, which the callers decode themselves; checking here keeps the
  // loop inside the span.
  if (bytes.size() < 1 + count) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 1; i <= count; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

std::optional<VarintRead> readVarint(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t first = bytes[0];
  if ((first & 0x80) == 0x00) return VarintRead{first & 0x7F, 1};
  if ((first & 0xC0) == 0x80) {
    auto rest = readBigEndian(bytes, 1);
    if (!rest) return std::nullopt;
    // The prefix byte's low six bits are the top of the number: 0x81 0x2C gives (1 << 8) | 0x2C =
    // 300, length 2.
    return VarintRead{static_cast<std::int64_t>((std::uint64_t(first & 0x3F) << 8) | *rest), 2};
  }
  if ((first & 0xE0) == 0xC0) {
    auto rest = readBigEndian(bytes, 2);
    if (!rest) return std::nullopt;
    return VarintRead{static_cast<std::int64_t>((std::uint64_t(first & 0x1F) << 16) | *rest), 3};
  }
  if ((first & 0xF0) == 0xE0) {
    auto rest = readBigEndian(bytes, 3);
    if (!rest) return std::nullopt;
    return VarintRead{static_cast<std::int64_t>((std::uint64_t(first & 0x0F) << 24) | *rest), 4};
  }
  switch (first & 0xFC) {
    case 0xF0: {
      auto rest = readBigEndian(bytes, 4);
      if (!rest) return std::nullopt;
      return VarintRead{static_cast<std::int64_t>(*rest), 5};
    }
    case 0xF4: {
      auto rest = readBigEndian(bytes, 8);
      if (!rest) return std::nullopt;
      // All 64 bits are taken as they stand, so a set top bit yields a negative number.
      return VarintRead{static_cast<std::int64_t>(*rest), 9};
    }
    case 0xF8: {
      // The bitwise NOT of the varint that follows. A chain of these prefixes is refused
      // so that a hostile packet cannot make the reader recurse.
      auto inner = bytes.subspan(1);
      if (!inner.empty() && (inner[0] & 0xFC) == 0xF8) return std::nullopt;
      auto read = readVarint(inner);
      if (!read) return std::nullopt;
      // 0xF8 0x09 reads as ~9 = -10; the added 1 counts the prefix, so the caller skips both
      // bytes.
      return VarintRead{~read->value, read->length + 1};
    }
    default:  // 0xFC: ~(low two bits)
      return VarintRead{~static_cast<std::int64_t>(first & 0x03), 1};
  }
}

void appendVarint(std::string& out, std::int64_t value) {
  auto put = [&out](std::uint64_t byte) { out.push_back(static_cast<char>(byte & 0xFF)); };
  if (value < 0) {
    const std::uint64_t inverted = ~static_cast<std::uint64_t>(value);
    // Covers -1 to -4 in one byte: -3 inverts to 2 and becomes 0xFE.
    if (inverted <= 0x3) {
      put(0xFC | inverted);
      return;
    }
    // The inverted value is not negative, so the inner call goes straight to the size tests below.
    // Anything under -4294967296 skips this and is written as raw 64 bits, 9 bytes in place of the
    // 10 that prefix and inverse would take.
    if (inverted <= 0xFFFFFFFFu) {
      put(0xF8);
      appendVarint(out, static_cast<std::int64_t>(inverted));
      return;
    }
  }
  const auto v = static_cast<std::uint64_t>(value);
  if (v < 0x80) {
    put(v);
  } else if (v < 0x4000) {
    // 300 is 0x12C: this byte is 0x80 | 1 = 0x81 and the next is 0x2C, since put keeps only the
    // low eight bits.
    put(0x80 | (v >> 8));
    put(v);
  } else if (v < 0x200000) {
    put(0xC0 | (v >> 16));
    put(v >> 8);
    put(v);
  } else if (v < 0x10000000) {
    put(0xE0 | (v >> 24));
    put(v >> 16);
    put(v >> 8);
    put(v);
  } else if (v <= 0xFFFFFFFFu) {
    put(0xF0);
    for (int shift = 24; shift >= 0; shift -= 8) put(v >> shift);
  } else {
    put(0xF4);
    for (int shift = 56; shift >= 0; shift -= 8) put(v >> shift);
  }
}

}  // namespace parlotta::voice
