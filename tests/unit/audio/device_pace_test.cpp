// When the playback device takes audio next, from the reads it made.

#include "audio/device_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace parlotta::audio {
namespace {

using namespace std::chrono_literals;
using TimePoint = Clock::time_point;

const TimePoint kStart = TimePoint(1h);

struct PaceCase {
  const char* name;
  std::vector<std::pair<std::chrono::microseconds, std::size_t>> reads;  // after kStart
  std::chrono::microseconds now;                                         // after kStart
  std::chrono::microseconds until;                                       // after kStart
  // The samples still to be taken by `until`, and when the read after them comes.
  std::optional<std::pair<std::size_t, std::chrono::microseconds>> expected;
};

class PaceTest : public testing::TestWithParam<PaceCase> {};

TEST_P(PaceTest, WhatTheDeviceTakesNextFollowsItsReads) {
  DevicePace pace;
  for (auto [at, samples] : GetParam().reads) pace.onRead(kStart + at, samples);
  const auto coming = pace.coming(kStart + GetParam().now, kStart + GetParam().until);
  if (!GetParam().expected) {
    EXPECT_FALSE(coming.has_value());
    return;
  }
  ASSERT_TRUE(coming.has_value());
  EXPECT_EQ(coming->samples, GetParam().expected->first);
  EXPECT_EQ(coming->nextRead, kStart + GetParam().expected->second);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, PaceTest,
    testing::Values(
        PaceCase{"NoReadYet", {}, 5ms, 7ms, std::nullopt},
        PaceCase{"OneReadTellsNoPace", {{0ms, 480}}, 5ms, 7ms, std::nullopt},
        PaceCase{
            "NoReadBeforeTheHorizon", {{0ms, 480}, {10ms, 480}}, 12ms, 14ms, std::pair{0UL, 20ms}},
        // A read takes what has played since the one before.
        PaceCase{"TheNextReadWithinTheHorizon",
                 {{0ms, 480}, {10ms, 480}},
                 18ms,
                 21ms,
                 std::pair{528UL, 30ms}},
        // An overdue read is still to come; one read is made ready at a time.
        PaceCase{
            "AnOverdueReadCounts", {{0ms, 480}, {10ms, 480}}, 29ms, 31ms, std::pair{1008UL, 40ms}},
        // Uneven reads (a pipe's pages): as soon as the shortest interval, with the most a
        // read took beyond what had played (2048 in 40 ms: 128).
        PaceCase{"UnevenReads",
                 {{0ms, 960}, {40ms, 2048}, {60ms, 960}, {100ms, 2048}, {120ms, 960}},
                 137ms,
                 140ms,
                 std::pair{1088UL, 160ms}},
        PaceCase{"ReadsOfTwoSizesInTurn",
                 {{0ms, 480}, {10ms, 512}, {20ms, 480}, {30ms, 512}, {40ms, 480}},
                 47ms,
                 50ms,
                 std::pair{512UL, 60ms}},
        // A request met in pieces is one read of their sum.
        PaceCase{"PiecesOfOneRead",
                 {{0ms, 1024}, {21333us, 512}, {21433us, 512}},
                 40ms,
                 43ms,
                 std::pair{1036UL, 64099us}},
        // The first read (the sound server filling its buffer) is no measure.
        PaceCase{"TheFirstReadIsNoMeasure",
                 {{0ms, 5760}, {10ms, 480}},
                 18ms,
                 21ms,
                 std::pair{528UL, 30ms}},
        PaceCase{
            "ReadsThatStoppedTellNothing", {{0ms, 480}, {10ms, 480}}, 250ms, 252ms, std::nullopt}),
    [](const testing::TestParamInfo<PaceCase>& info) { return info.param.name; });

// A device that reads in pieces all the time (a quantum of 32 samples, every 0.67 ms) makes
// reads of about a millisecond, not one read that never ends: what the playouts make ready
// stays a few milliseconds however long it reads.
TEST(PaceOfShortQuanta, ReadsInPiecesAllTheTimeStayShort) {
  DevicePace pace;
  const auto start = Clock::time_point(std::chrono::hours(1));
  auto at = start;
  for (int i = 0; i < 3000; ++i, at += 667us) pace.onRead(at, 32);
  const auto coming = pace.coming(at, at + 4ms);
  ASSERT_TRUE(coming.has_value());
  EXPECT_LE(coming->samples, 480U);  // a frame's samples at most
}

}  // namespace
}  // namespace parlotta::audio
