/*
 * Translates between wire bytes and the fields of an Opus voice packet. Parsing narrows one view
 * from front to back, so the fields must be read in wire order, and a bad field yields no packet
 * at all. Building writes the same order without the sender session.
 */
#include "voice/voice_packet.h"

#include <bit>
#include <cmath>

#include "voice/varint.h"

namespace parlotta::voice {
namespace {

constexpr std::size_t positionBytes = 12;

// Shifting takes the lowest byte first whatever the host's byte order: 1.0f, bits 0x3F800000, goes
// out as 00 00 80 3F.
void appendFloat(std::string& out, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(bits >> shift));
}

// Needs at least four bytes. It starts at byte 3 so that byte 0 ends up lowest, the inverse of
// appendFloat.
float readFloat(std::span<const std::uint8_t> bytes) {
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | bytes[static_cast<std::size_t>(i)];
  return std::bit_cast<float>(bits);
}

std::optional<WorldVector> readPosition(std::span<const std::uint8_t> bytes) {
  // The exact size keeps the slices below in range; an absent position, zero bytes, ends here too.
  if (bytes.size() != positionBytes) return std::nullopt;
  // Mumble's X, Y (up), Z (north).
  const float x = readFloat(bytes.first(4));
  const float up = readFloat(bytes.subspan(4, 4));
  const float north = readFloat(bytes.subspan(8, 4));
  if (!std::isfinite(x) || !std::isfinite(up) || !std::isfinite(north)) return std::nullopt;
  // The last two swap: wire 1, 2, 3 becomes x 1, y 3, z 2.
  return WorldVector{x, north, up};
}

}  // namespace

std::optional<ParsedVoicePacket> parseVoicePacket(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  ParsedVoicePacket voice;
  // Codec in the top three bits, target in the low five: 0x80 is codec 4, target 0.
  voice.codec = static_cast<std::uint8_t>(bytes[0] >> 5);
  voice.target = static_cast<std::uint8_t>(bytes[0] & 0x1F);
  if (voice.codec != opusCodec) return std::nullopt;
  auto rest = bytes.subspan(1);

  auto session = readVarint(rest);
  // Checked before the narrowing cast, which would turn 0x100000000 into sender 0.
  if (!session || session->value < 0 || session->value > 0xFFFFFFFFll) return std::nullopt;
  voice.sender = static_cast<std::uint32_t>(session->value);
  rest = rest.subspan(session->length);

  auto sequence = readVarint(rest);
  if (!sequence || sequence->value < 0) return std::nullopt;
  voice.sequence = sequence->value;
  rest = rest.subspan(sequence->length);

  auto header = readVarint(rest);
  if (!header || header->value < 0) return std::nullopt;
  rest = rest.subspan(header->length);
  const auto opusHeader = static_cast<std::uint64_t>(header->value);
  // A header of 0x2003 means three Opus bytes and the end of the transmission.
  const std::size_t length = opusHeader & opusLengthMask;
  voice.endOfTransmission = (opusHeader & opusTerminatorBit) != 0;
  // first() requires a length within the span.
  if (length > rest.size()) return std::nullopt;
  voice.opus = rest.first(length);
  // A malformed position is dropped without losing the audio.
  voice.position = readPosition(rest.subspan(length));
  return voice;
}

std::string buildOutgoingVoice(std::int64_t sequence, std::span<const std::uint8_t> opus,
                               bool endOfTransmission, const std::optional<WorldVector>& position) {
  std::string out;
  appendOutgoingVoice(out, sequence, opus, endOfTransmission, position);
  return out;
}

void appendOutgoingVoice(std::string& out, std::int64_t sequence,
                         std::span<const std::uint8_t> opus, bool endOfTransmission,
                         const std::optional<WorldVector>& position) {
  out.push_back(static_cast<char>(opusCodec << 5));
  appendVarint(out, sequence);
  std::uint64_t header = opus.size() & opusLengthMask;
  if (endOfTransmission) header |= opusTerminatorBit;
  appendVarint(out, static_cast<std::int64_t>(header));
  out.append(reinterpret_cast<const char*>(opus.data()), opus.size());
  if (position) {
    appendFloat(out, position->x);
    appendFloat(out, position->z);  // Mumble's Y: up
    appendFloat(out, position->y);  // Mumble's Z: north
  }
}

}  // namespace parlotta::voice
