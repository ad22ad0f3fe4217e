// When the playback device takes audio next, from the reads it made.

#include "audio/device_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace parlotta::audio {
namespace {

using namespace std::chrono_literals;
using TimePoint = Clock::time_point;

const TimePoint kStart = TimePoint(1h);

// Times are offsets from kStart, and an empty `expected` means the pace cannot tell when the next
// read comes.
struct PaceCase {
  const char* name;
  std::vector<std::chrono::microseconds> reads;  // after kStart, 480 samples each
  std::size_t queued;
  std::chrono::microseconds now;                      // after kStart
  std::optional<std::chrono::microseconds> expected;  // after kStart
};

class PaceTest : public testing::TestWithParam<PaceCase> {};

TEST_P(PaceTest, TheNextNeedFollowsTheReads) {
  DevicePace pace;
  for (auto read : GetParam().reads) pace.onRead(kStart + read, 480);
  const auto need = pace.nextNeed(GetParam().queued, kStart + GetParam().now);
  if (!GetParam().expected) {
    EXPECT_FALSE(need.has_value());
  } else {
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(need.has_value());
    EXPECT_EQ(*need, kStart + *GetParam().expected);
  }
}

// Reads at 0 and 10 ms give a period of 10 ms, so the next is due at 20 ms. With 1000 samples
// queued, two whole reads of 480 are covered and the remaining 40 are not enough for a third: 20 +
// 2 x 10 = 40 ms. At 25 ms the due time has passed and the answer is now; at 60 ms, 50 ms after
// the last read, there is none.
INSTANTIATE_TEST_SUITE_P(
    Reads, PaceTest,
    testing::Values(PaceCase{"NoReadYet", {}, 0, 5ms, std::nullopt},
                    PaceCase{"OneReadTellsNoPace", {0ms}, 0, 5ms, std::nullopt},
                    PaceCase{"TheNextReadWhenNothingIsQueued", {0ms, 10ms}, 0, 12ms, 20ms},
                    PaceCase{"QueuedSamplesCoverWholeReads", {0ms, 10ms}, 1000, 12ms, 40ms},
                    PaceCase{"AnOverdueReadMayComeAnyMoment", {0ms, 10ms}, 0, 25ms, 25ms},
                    PaceCase{"ReadsThatStoppedTellNothing", {0ms, 10ms}, 0, 60ms, std::nullopt}),
    [](const testing::TestParamInfo<PaceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace parlotta::audio
