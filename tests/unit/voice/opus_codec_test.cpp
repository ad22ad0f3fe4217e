#include "voice/opus_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fixtures/speech.h"

namespace parlotta::voice {
namespace {

TEST(OpusCodec, FramesStayWithinFortyBytesAndDecodeToTenMilliseconds) {
  auto encoder = OpusFrameEncoder::create();
  auto decoder = OpusPacketDecoder::create();
  ASSERT_TRUE(encoder.has_value());
  ASSERT_TRUE(decoder.has_value());
  Samples frame(frameSamples);
  double energyOut = 0;
  for (int n = 0; n < 50; ++n) {
    for (int i = 0; i < frameSamples; ++i) {
      // Time runs on across frames. At 440 Hz a 10 ms frame holds 4.4 cycles, so starting again at
      // zero would put a jump at each frame border.
      const double t = (n * frameSamples + i) / double(sampleRate);
      frame[i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * t));
    }
    auto packet = encoder->encode(frame);
    ASSERT_TRUE(packet.has_value()) << packet.error().message();
    EXPECT_LE(packet->size(), static_cast<std::size_t>(maxEncodedBytes));
    auto samples = decoder->decode(
        std::span(reinterpret_cast<const std::uint8_t*>(packet->data()), packet->size()));
    ASSERT_TRUE(samples.has_value()) << samples.error().message();
    EXPECT_EQ(samples->size(), static_cast<std::size_t>(frameSamples));
    // The first 10 frames, 100 ms, are left out, so output from the codec's start-up does not
    // count.
    if (n >= 10)
      for (auto s : *samples) energyOut += double(s) * s;
  }
  EXPECT_GT(energyOut, 0);
  EXPECT_TRUE(encoder->reset().has_value());
}

TEST(OpusCodec, BadInputGivesErrorsNotCrashes) {
  auto encoder = OpusFrameEncoder::create();
  auto decoder = OpusPacketDecoder::create();
  ASSERT_TRUE(encoder.has_value() && decoder.has_value());
  EXPECT_FALSE(encoder->encode(Samples(100)).has_value());
  // libopus itself takes absent data as a request for concealment; here that has its own call,
  // conceal, and an empty packet must be an error.
  EXPECT_FALSE(decoder->decode({}).has_value());
  // A TOC byte of code 3 with no frame count byte is malformed.
  const std::uint8_t broken[] = {0x03};
  auto decoded = decoder->decode(broken);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().message().find("opus decode: "), std::string::npos);
}

TEST(OpusCodec, APacketTellsItsLengthAndMissingAudioIsConcealed) {
  auto encoder = OpusFrameEncoder::create();
  auto decoder = OpusPacketDecoder::create();
  ASSERT_TRUE(encoder.has_value() && decoder.has_value());
  Samples frame(frameSamples);
  for (int i = 0; i < frameSamples; ++i) {
    frame[i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * i / 48000.0));
  }
  auto packet = encoder->encode(frame);
  ASSERT_TRUE(packet.has_value());
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(packet->data()), packet->size());
  EXPECT_EQ(*opusPacketSamples(bytes), frameSamples);
  // The same frame twice in one packet (code 1: two frames of equal size).
  std::vector<std::uint8_t> twice(bytes.begin(), bytes.end());
  // The low two bits of the TOC byte tell how frames are packed. Clearing them with 0xFC and
  // setting 1 keeps the mode and channel bits.
  twice[0] = static_cast<std::uint8_t>((twice[0] & 0xFC) | 1);
  // The second copy leaves out its TOC byte, as a packet has one for all its frames: n bytes
  // become 2n - 1.
  twice.insert(twice.end(), bytes.begin() + 1, bytes.end());
  EXPECT_EQ(*opusPacketSamples(twice), 2 * frameSamples);
  EXPECT_FALSE(opusPacketSamples({}).has_value());
  const std::uint8_t broken[] = {0x03};  // code 3 without its frame count
  EXPECT_FALSE(opusPacketSamples(broken).has_value());

  // Concealment carries on from the last decoded audio. Without this decode there would be no tone
  // to continue, and the comparison with silence would fail.
  ASSERT_TRUE(decoder->decode(bytes).has_value());
  Samples concealed(frameSamples);
  EXPECT_TRUE(decoder->conceal(concealed).has_value());
  EXPECT_NE(concealed, Samples(frameSamples, 0));  // the tone goes on, fading
  // At 48 kHz, 2.5 ms is 120 samples, so 100 falls short of even one step.
  Samples odd(100);                                // not a multiple of 2.5 ms
  const Status refused = decoder->conceal(odd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("opus conceal: "), std::string::npos);
  // A packet without FEC recovers nothing but concealment; ours carry none.
  EXPECT_FALSE(carriesFec(bytes));
  EXPECT_TRUE(decoder->recover(bytes, concealed).has_value());
  EXPECT_TRUE(decoder->reset().has_value());
}

// Speech through the encoder and a decoder comes out no louder than it was spoken, at any
// level: no 10 ms frame decodes to more than twice the loudest input frame up to 20 ms before
// it (the codec's delay). An encoder in libopus's hybrid mode, held to 40 bytes a frame, gave
// short stretches of this speech at several times its level, at four to six of these eight
// levels in every run.
TEST(OpusCodec, SpeechDecodesNoLouderThanItWasSpoken) {
  const Samples first = testing::spokenPhrase("the quick brown fox jumps over the lazy dog");
  const Samples second = testing::spokenPhrase("seven silver swans swam silently seaward");
  ASSERT_FALSE(first.empty() || second.empty()) << "espeak-ng or sox failed";
  Samples spoken;
  for (int again = 0; again < 2; ++again) {
    spoken.insert(spoken.end(), first.begin(), first.end());
    spoken.insert(spoken.end(), second.begin(), second.end());
  }
  for (const double level : {0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 2.5, 3.0}) {
    SCOPED_TRACE(::testing::Message() << "speech at " << level << " times its level");
    auto encoder = OpusFrameEncoder::create();
    auto decoder = OpusPacketDecoder::create();
    ASSERT_TRUE(encoder.has_value() && decoder.has_value());
    Samples sent, heard;
    Samples frame(frameSamples);
    for (std::size_t at = 0; at + frameSamples <= spoken.size(); at += frameSamples) {
      for (int i = 0; i < frameSamples; ++i) {
        frame[i] = static_cast<std::int16_t>(
            std::clamp(std::lround(level * spoken[at + i]), -32768L, 32767L));
      }
      auto packet = encoder->encode(frame);
      ASSERT_TRUE(packet.has_value()) << packet.error().message();
      auto decoded = decoder->decode(
          std::span(reinterpret_cast<const std::uint8_t*>(packet->data()), packet->size()));
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      sent.insert(sent.end(), frame.begin(), frame.end());
      heard.insert(heard.end(), decoded->begin(), decoded->end());
    }
    // The RMS of each 10 ms frame.
    const std::vector<double> in = testing::envelope(sent);
    const std::vector<double> out = testing::envelope(heard);
    ASSERT_EQ(in.size(), out.size());
    std::size_t worst = 2;
    double worstRatio = 0;
    for (std::size_t f = 2; f < out.size(); ++f) {
      // A floor keeps the quiet frames' noise out of the ratio.
      const double ratio = out[f] / (std::max({in[f], in[f - 1], in[f - 2]}) + 300);
      if (ratio > worstRatio) worstRatio = ratio, worst = f;
    }
    EXPECT_LT(worstRatio, 2.0) << "frame " << worst << " decoded at RMS " << out[worst] << " from "
                               << in[worst - 2] << ", " << in[worst - 1] << ", " << in[worst];
  }
}

}  // namespace
}  // namespace parlotta::voice
