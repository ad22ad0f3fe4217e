#pragma once
// Voice packets carried in UDPTunnel messages (the legacy Mumble voice format).
// Client to server: header, sequence, Opus header, Opus bytes.
// Server to client: header, sender session, then the sender's bytes from the sequence on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace parlotta::voice {

inline constexpr std::uint8_t opusCodec = 4;
inline constexpr std::uint64_t opusLengthMask = 0x1FFF;
inline constexpr std::uint64_t opusTerminatorBit = 0x2000;

// One server-to-client voice packet, its fields read.
struct ParsedVoicePacket {
  std::uint8_t codec = 0;
  std::uint8_t target = 0;
  std::uint32_t sender = 0;
  std::int64_t sequence = 0;
  bool endOfTransmission = false;
  std::span<const std::uint8_t> opus;  // points into the parsed bytes
};

// Parses a server-to-client packet. Empty for a packet that is cut short, carries a codec
// other than Opus, or holds values out of range.
std::optional<ParsedVoicePacket> parseVoicePacket(std::span<const std::uint8_t> bytes);

// Builds a client-to-server Opus packet with target 0 (normal talking).
std::string buildOutgoingVoice(std::int64_t sequence, std::span<const std::uint8_t> opus,
                               bool endOfTransmission);
// The same, appended to `out` (which keeps its storage from one packet to the next).
void appendOutgoingVoice(std::string& out, std::int64_t sequence, std::span<const std::uint8_t> opus,
                         bool endOfTransmission);

}  // namespace parlotta::voice
