// The far end on its way from the playback callback to the capture worker: each stereo frame
// kept as the mean of its channels, handed on in whole frames in the order played, a block that
// does not fit dropped whole; and the devices' delay as their sound server tells it.

#include "audio/echo_reference.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "paths_test_support.h"

namespace parlotta::audio {
namespace {

// Stereo 16-bit little-endian bytes of (left, right) pairs.
std::vector<std::byte> stereo(const std::vector<std::array<std::int16_t, 2>>& frames) {
  voice::Samples interleaved;
  for (const auto& frame : frames) interleaved.insert(interleaved.end(), frame.begin(), frame.end());
  return test::toBytes(interleaved);
}

TEST(EchoReference, KeepsTheMeanOfBothChannelsInWholeFramesInTheOrderPlayed) {
  const struct {
    std::array<std::int16_t, 2> played;
    std::int16_t kept;
  } cases[] = {
      {{1000, 1000}, 1000},   {{1000, -1000}, 0},      {{32767, 32767}, 32767},
      {{-32768, -32768}, -32768}, {{32767, -32768}, 0}, {{-3, 0}, -1},
      {{0, 2001}, 1000},
  };
  EchoReference reference;
  std::array<std::int16_t, 4> frame{};
  for (const auto& c : cases) {
    reference.onPlayed(stereo({c.played, c.played}));
    reference.onPlayed(stereo({c.played, c.played}));
    ASSERT_TRUE(reference.nextFrame(frame)) << c.played[0] << "," << c.played[1];
    for (const std::int16_t sample : frame) EXPECT_EQ(sample, c.kept) << c.played[0] << "," << c.played[1];
  }
  // Less than a whole frame waits for more; blocks of any size make frames in order.
  reference.onPlayed(stereo({{1, 1}, {2, 2}, {3, 3}}));
  EXPECT_FALSE(reference.nextFrame(frame));
  reference.onPlayed(stereo({{4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}));
  ASSERT_TRUE(reference.nextFrame(frame));
  EXPECT_EQ(frame, (std::array<std::int16_t, 4>{1, 2, 3, 4}));
  ASSERT_TRUE(reference.nextFrame(frame));
  EXPECT_EQ(frame, (std::array<std::int16_t, 4>{5, 6, 7, 8}));
  EXPECT_FALSE(reference.nextFrame(frame));
}

TEST(EchoReference, ABlockThatDoesNotFitIsDroppedWholeAndDiscardForgetsWhatWasPlayed) {
  EchoReference reference;
  const std::vector<std::array<std::int16_t, 2>> block(EchoReference::kRingSamples - 10, {7, 7});
  reference.onPlayed(stereo(block));
  reference.onPlayed(stereo(std::vector<std::array<std::int16_t, 2>>(20, {9, 9})));  // no room
  reference.onPlayed(stereo(std::vector<std::array<std::int16_t, 2>>(10, {5, 5})));  // fits
  std::vector<std::int16_t> all(EchoReference::kRingSamples);
  ASSERT_TRUE(reference.nextFrame(all));
  EXPECT_EQ(all.front(), 7);
  EXPECT_EQ(all[block.size() - 1], 7);
  EXPECT_EQ(all[block.size()], 5);
  EXPECT_EQ(all.back(), 5);

  reference.onPlayed(stereo(std::vector<std::array<std::int16_t, 2>>(100, {1, 1})));
  reference.discard();
  std::array<std::int16_t, 4> frame{};
  EXPECT_FALSE(reference.nextFrame(frame));
}

TEST(EchoReference, TheDevicesDelayIsBothLatenciesOnceBothAreTold) {
  using std::chrono::microseconds;
  EchoReference reference;
  EXPECT_EQ(reference.deviceDelayMs(50), 50);
  reference.notePlaybackLatency(microseconds(40'500));
  EXPECT_EQ(reference.deviceDelayMs(50), 50);
  reference.noteCaptureLatency(microseconds(12'000));
  EXPECT_EQ(reference.deviceDelayMs(50), 52);
  reference.notePlaybackLatency(microseconds(0));
  EXPECT_EQ(reference.deviceDelayMs(50), 12);
}

}  // namespace
}  // namespace parlotta::audio
