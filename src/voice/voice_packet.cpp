/*
 * Reads incoming Opus voice packets and writes outgoing ones. Parsing walks the bytes front to
 * back: each varint's length moves the remaining span to the next field, and the first bad field
 * ends the parse with nothing. The audio is not copied, so the input must outlive the parsed
 * result.
 */
#include "voice/voice_packet.h"

#include "voice/varint.h"

namespace parlotta::voice {

std::optional<ParsedVoicePacket> parseVoicePacket(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  ParsedVoicePacket voice;
  // The top three bits are the codec, the low five the target: 0x80 is codec 4, target 0.
  voice.codec = static_cast<std::uint8_t>(bytes[0] >> 5);
  voice.target = static_cast<std::uint8_t>(bytes[0] & 0x1F);
  if (voice.codec != opusCodec) return std::nullopt;
  auto rest = bytes.subspan(1);

  auto session = readVarint(rest);
  // A varint can be negative or wider than 32 bits; without this test the cast would turn such a
  // number into another sender's session.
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
  // A header of 0x2050 means 0x50 = 80 Opus bytes with the terminator bit set.
  const std::size_t length = opusHeader & opusLengthMask;
  voice.endOfTransmission = (opusHeader & opusTerminatorBit) != 0;
  // The length comes from the packet itself, and first() is undefined beyond the span's end.
  if (length > rest.size()) return std::nullopt;
  voice.opus = rest.first(length);  // positional data after it is not used
  return voice;
}

std::string buildOutgoingVoice(std::int64_t sequence, std::span<const std::uint8_t> opus,
                               bool endOfTransmission) {
  std::string out;
  appendOutgoingVoice(out, sequence, opus, endOfTransmission);
  return out;
}

void appendOutgoingVoice(std::string& out, std::int64_t sequence, std::span<const std::uint8_t> opus,
                         bool endOfTransmission) {
  out.push_back(static_cast<char>(opusCodec << 5));
  appendVarint(out, sequence);
  std::uint64_t header = opus.size() & opusLengthMask;
  if (endOfTransmission) header |= opusTerminatorBit;
  appendVarint(out, static_cast<std::int64_t>(header));
  out.append(reinterpret_cast<const char*>(opus.data()), opus.size());
}

}  // namespace parlotta::voice
