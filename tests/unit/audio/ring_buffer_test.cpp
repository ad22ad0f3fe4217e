#include "audio/ring_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace parlotta::audio {
namespace {

constexpr std::size_t kBound = 48000;

// Samples counting up from `first` (wrapping in 16 bits), so their order is visible.
std::vector<std::int16_t> ramp(std::size_t count, int first = 0) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<std::int16_t>(first + static_cast<int>(i));
  }
  return samples;
}

std::vector<std::int16_t> readAll(RingBuffer& queue) {
  std::vector<std::int16_t> out(kBound + 100);
  out.resize(queue.read(out));
  return out;
}

TEST(RingBuffer, ShortReadCopiesWhatIsQueuedAndLeavesTheRestUntouched) {
  RingBuffer queue(kBound);
  queue.write(ramp(100, 1));
  std::vector<std::int16_t> destination(480, 7);
  EXPECT_EQ(queue.read(destination), 100U);
  EXPECT_EQ(std::vector<std::int16_t>(destination.begin(), destination.begin() + 100),
            ramp(100, 1));
  EXPECT_EQ(std::vector<std::int16_t>(destination.begin() + 100, destination.end()),
            std::vector<std::int16_t>(380, 7));
  EXPECT_EQ(queue.size(), 0U);
  EXPECT_EQ(queue.read(destination), 0U);
}

// Each case: what is queued first, what is written then, and which samples remain (as the
// range [firstKept, firstKept + kept) of everything written, counted in order).
struct BoundCase {
  const char* name;
  std::size_t before;
  std::size_t written;
  std::size_t firstKept;
  std::size_t kept;
};

class RingBufferBound : public testing::TestWithParam<BoundCase> {};

TEST_P(RingBufferBound, KeepsTheNewestSamples) {
  const BoundCase& c = GetParam();
  RingBuffer queue(kBound);
  const std::vector<std::int16_t> everything = ramp(c.before + c.written, 0);
  queue.write(std::span(everything).first(c.before));
  queue.write(std::span(everything).subspan(c.before));
  EXPECT_EQ(queue.size(), c.kept);
  const std::vector<std::int16_t> expected(
      everything.begin() + static_cast<long>(c.firstKept),
      everything.begin() + static_cast<long>(c.firstKept + c.kept));
  EXPECT_EQ(readAll(queue), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, RingBufferBound,
    testing::Values(BoundCase{"OneMoreThanTheBound", 0, 48001, 1, 48000},
                    BoundCase{"PastTheBoundFromNearlyFull", 47990, 500, 490, 48000},
                    BoundCase{"ExactlyTheBound", 47000, 1000, 0, 48000},
                    BoundCase{"FarPastTheBoundWhenNotEmpty", 100, 100000, 52100, 48000},
                    BoundCase{"WithinTheBound", 1000, 480, 0, 1480}),
    [](const testing::TestParamInfo<BoundCase>& info) { return info.param.name; });

TEST(RingBuffer, KeepsOrderAcrossTheWrapAndDropsFromTheFront) {
  // Read and write in uneven pieces so that the stored samples wrap around the storage many
  // times, with drops at the bound in between; the reader must see one ordered stream.
  RingBuffer queue(1000);
  std::vector<std::int16_t> expected;
  std::vector<std::int16_t> seen;
  int next = 0;
  for (int round = 0; round < 200; ++round) {
    const std::size_t writeCount = static_cast<std::size_t>(37 + (round * 53) % 700);
    const std::vector<std::int16_t> piece = ramp(writeCount, next);
    next += static_cast<int>(writeCount);
    queue.write(piece);
    expected.insert(expected.end(), piece.begin(), piece.end());
    if (expected.size() - seen.size() > 1000) {
      // The oldest samples past the bound are gone: the reader skips them.
      const std::size_t dropped = expected.size() - seen.size() - 1000;
      seen.insert(seen.end(), expected.begin() + static_cast<long>(seen.size()),
                  expected.begin() + static_cast<long>(seen.size() + dropped));
    }
    std::vector<std::int16_t> out(static_cast<std::size_t>(11 + (round * 97) % 900));
    out.resize(queue.read(out));
    const std::vector<std::int16_t> want(
        expected.begin() + static_cast<long>(seen.size()),
        expected.begin() + static_cast<long>(seen.size() + out.size()));
    ASSERT_EQ(out, want) << "round " << round;
    seen.insert(seen.end(), out.begin(), out.end());
  }
}

TEST(RingBuffer, ResetEmptiesAndTheQueueStaysUsable) {
  RingBuffer queue(kBound);
  queue.write(ramp(30000));
  queue.write(ramp(30000));
  queue.reset();
  EXPECT_EQ(queue.size(), 0U);
  queue.write(ramp(5, 9));
  EXPECT_EQ(readAll(queue), ramp(5, 9));
}

}  // namespace
}  // namespace parlotta::audio
