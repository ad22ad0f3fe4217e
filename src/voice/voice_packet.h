#pragma once
// Voice packets carried in UDPTunnel messages (the legacy Mumble voice format).
// Client to server: header, sequence, Opus header, Opus bytes, then the speaker's position
// when it has one. Server to client: header, sender session, then the sender's bytes from the
// sequence on.
//
// A position is three 32-bit floats, little-endian, in metres, on Mumble's axes: X east, Y up,
// Z north (left-handed); the viewer's frame (x east, y north, z up) maps to them as X = x,
// Y = z, Z = y. Murmur forwards a position only between users whose plugin contexts are equal,
// else it cuts it off.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/own_place.h"

namespace parlotta::voice {

inline constexpr std::uint8_t opusCodec = 4;
inline constexpr std::uint64_t opusLengthMask = 0x1FFF;
inline constexpr std::uint64_t opusTerminatorBit = 0x2000;
// The plugin context that every helper sets for its session: positions refer to the viewers'
// one world frame.
inline constexpr std::string_view worldContext{"parlotta\0viewer world frame", 27};

// One server-to-client voice packet, its fields read.
struct ParsedVoicePacket {
  std::uint8_t codec = 0;
  std::uint8_t target = 0;
  std::uint32_t sender = 0;
  std::int64_t sequence = 0;
  bool endOfTransmission = false;
  std::span<const std::uint8_t> opus;  // points into the parsed bytes
  // The speaker's position, in the viewer's frame: when exactly 12 bytes follow the Opus
  // bytes and each float is finite (anything else is no position).
  std::optional<WorldVector> position;
};

// Parses a server-to-client packet. Empty for a packet that is cut short, carries a codec
// other than Opus, or holds values out of range.
std::optional<ParsedVoicePacket> parseVoicePacket(std::span<const std::uint8_t> bytes);

// Builds a client-to-server Opus packet with target 0 (normal talking), carrying the
// position if one is given.
std::string buildOutgoingVoice(std::int64_t sequence, std::span<const std::uint8_t> opus,
                               bool endOfTransmission,
                               const std::optional<WorldVector>& position = std::nullopt);
// The same, appended to `out` (which keeps its storage from one packet to the next).
void appendOutgoingVoice(std::string& out, std::int64_t sequence,
                         std::span<const std::uint8_t> opus, bool endOfTransmission,
                         const std::optional<WorldVector>& position = std::nullopt);

}  // namespace parlotta::voice
