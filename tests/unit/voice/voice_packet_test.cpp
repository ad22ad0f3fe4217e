/*
 * Pins the voice packet's byte layout in both directions. Literal byte strings check what
 * buildOutgoingVoice writes; for reading, its output goes through relayed, which inserts a sender
 * session as the server would, and then into parseVoicePacket. Round trips alone would miss a
 * mistake made alike in writer and reader, so the literals anchor the format. The last two tests
 * separate tails that merely yield no position from damage that refuses the whole packet.
 */
#include "voice/voice_packet.h"

#include <gtest/gtest.h>

#include "voice/varint.h"

namespace parlotta::voice {
namespace {

// The span borrows the string's storage, so the string must outlive every use of it; the tests
// keep theirs in named variables.
std::span<const std::uint8_t> view(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What the server relays: header, sender session, then the sender's packet after its header.
std::string relayed(std::uint32_t session, const std::string& sent, std::uint8_t target = 0) {
  std::string out;
  out.push_back(static_cast<char>(static_cast<std::uint8_t>(sent[0]) | target));
  appendVarint(out, session);
  out.append(sent.substr(1));
  return out;
}

TEST(VoicePacket, OutgoingPacketHasOpusHeaderSequenceAndTerminator) {
  const std::string opus = "\x01\x02\x03";
  const auto bytes = view(opus);
  EXPECT_EQ(buildOutgoingVoice(0, bytes, false), std::string("\x80\x00\x03\x01\x02\x03", 6));
  // Sequence 200 takes two varint bytes, 80 C8. The terminator adds 0x2000 to the length, so 3
  // becomes 0x2003, written A0 03. The explicit sizes keep a zero byte from ending a literal
  // early.
  EXPECT_EQ(buildOutgoingVoice(200, bytes, true),
            std::string("\x80\x80\xC8\xA0\x03\x01\x02\x03", 8));
}

TEST(VoicePacket, RelayedPacketReadsBack) {
  struct Case {
    std::uint32_t session;
    std::int64_t sequence;
    bool last;
    std::size_t opusBytes;
  };
  // 0x1FFF is the largest length that fits below the 0x2000 terminator bit; with the bit set it
  // becomes 0x3FFF, still a two-byte varint. Session 300 needs two bytes as well.
  for (const Case c :
       {Case{2, 0, false, 27}, Case{300, 2147483646, true, 40}, Case{1, 5, true, 0x1FFF}}) {
    SCOPED_TRACE(c.session);
    const std::string opus(c.opusBytes, '\x5A');
    const std::string sent = buildOutgoingVoice(c.sequence, view(opus), c.last);
    const std::string packet = relayed(c.session, sent + "positional data");
    auto voice = parseVoicePacket(view(packet));
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->codec, opusCodec);
    EXPECT_EQ(voice->sender, c.session);
    EXPECT_EQ(voice->sequence, c.sequence);
    EXPECT_EQ(voice->endOfTransmission, c.last);
    EXPECT_EQ(std::string(voice->opus.begin(), voice->opus.end()), opus);
    EXPECT_FALSE(voice->position) << "15 bytes after the Opus bytes are no position";
  }
}

TEST(VoicePacket, PositionGoesOutOnMumblesAxesLittleEndianAndReadsBack) {
  const std::string opus = "\x01\x02\x03";
  // East 1.5, north -2, up 3: Mumble's X 1.5, Y (up) 3, Z (north) -2.
  const WorldVector place{1.5F, -2.0F, 3.0F};
  const std::string sent = buildOutgoingVoice(7, view(opus), true, place);
  // The length field counts the 3 Opus bytes but not the position: 1 header + 1 sequence + 2
  // length + 3 Opus + 12 position = 19.
  EXPECT_EQ(sent, std::string("\x80\x07\xA0\x03\x01\x02\x03"
                              "\x00\x00\xC0\x3F"
                              "\x00\x00\x40\x40"
                              "\x00\x00\x00\xC0",
                              19));
  const std::string packet = relayed(9, sent);
  const auto voice = parseVoicePacket(view(packet));
  ASSERT_TRUE(voice);
  EXPECT_EQ(voice->position, place);
  EXPECT_EQ(std::string(voice->opus.begin(), voice->opus.end()), opus);
  EXPECT_TRUE(voice->endOfTransmission);
}

TEST(VoicePacket, OnlyTwelveBytesOfFiniteFloatsAreAPosition) {
  const std::string opus(5, '\x22');
  // Built without a position, so each case's tail is all that follows the Opus bytes.
  const std::string sent = buildOutgoingVoice(1, view(opus), false);
  const std::string one = std::string("\x00\x00\x80\x3F", 4);       // 1.0
  const std::string infinite = std::string("\x00\x00\x80\x7F", 4);  // +infinity
  const std::string notANumber = std::string("\x00\x00\xC0\x7F", 4);
  struct Case {
    const char* name;
    std::string after;
    bool position;
  };
  const Case cases[] = {
      {"none", "", false},
      {"eleven bytes", (one + one + one).substr(0, 11), false},
      {"twelve", one + one + one, true},
      {"thirteen", one + one + one + "x", false},
      {"twenty-four", one + one + one + one + one + one, false},
      {"infinite", one + infinite + one, false},
      {"not a number", one + one + notANumber, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string packet = relayed(2, sent + c.after);
    const auto voice = parseVoicePacket(view(packet));
    ASSERT_TRUE(voice) << "what follows the Opus bytes never refuses the packet";
    EXPECT_EQ(voice->position.has_value(), c.position);
    EXPECT_EQ(voice->opus.size(), opus.size());
  }
}

TEST(VoicePacket, RefusesOtherCodecsAndCutPackets) {
  const std::string opus(10, '\x11');
  const std::string good = relayed(3, buildOutgoingVoice(1, view(opus), false));
  // The good packet is 80 03 01 0A and ten Opus bytes, so its first three bytes stop just before
  // the length. In the last case FC decodes to -1 while sequence, length and the single Opus byte
  // are complete, leaving the session as the only ground for refusal.
  std::vector<std::string> cases = {
      "",
      std::string(1, '\x00') + good.substr(1),  // CELT alpha
      std::string(1, '\x40') + good.substr(1),  // Speex
      std::string(1, '\x20') + good.substr(1),  // ping
      good.substr(0, 1),
      good.substr(0, 3),
      good.substr(0, good.size() - 1),         // opus bytes cut short
      std::string("\x80\xFC\x00\x01\x00", 5),  // negative session
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    EXPECT_FALSE(parseVoicePacket(view(c)).has_value());
  }
}

}  // namespace
}  // namespace parlotta::voice
