#pragma once
// The variable-length integer of Mumble voice packets (not the protobuf varint): a prefix of
// one-bits in the first byte tells how many bytes follow, big-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace parlotta::voice {

struct VarintRead {
  std::int64_t value = 0;
  std::size_t length = 0;  // bytes used
};

// Reads one varint from the front of the bytes; empty when they end too soon.
std::optional<VarintRead> readVarint(std::span<const std::uint8_t> bytes);

// Appends the shortest encoding of the value.
void appendVarint(std::string& out, std::int64_t value);

}  // namespace parlotta::voice
