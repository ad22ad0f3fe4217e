/*
 * Sends a sine tone through the Opus encoder and decoder and checks packet sizes, frame lengths,
 * errors and the filling of gaps. Results hold either a value or an error, so has_value is looked
 * at before a value is read. Encoder and decoder carry state from one frame to the next, so frames
 * go through one pair in order, and concealment is tried after a real decode.
 */
#include "voice/opus_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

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

}  // namespace
}  // namespace parlotta::voice
