/*
 * Checks the gain arithmetic on 16-bit samples and the limits put on gain values. Each sample case
 * runs through both the in-place and the copying variant, which must agree, and a separate test
 * checks the sum of squares the in-place variant returns. The limits differ between stream gains
 * and user gains, so one table holds both results for the same input.
 */
#include "audio/gain.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace parlotta::audio {
namespace {

struct GainCase {
  double gain;
  std::int16_t in;
  std::int16_t out;
};

class GainOnSamples : public testing::TestWithParam<GainCase> {};

TEST_P(GainOnSamples, ClampsAndTruncatesTowardZero) {
  const GainCase& c = GetParam();
  std::vector<std::int16_t> frame{c.in};
  applyGainInPlace(frame, c.gain);
  EXPECT_EQ(frame[0], c.out);

  std::vector<std::int16_t> out{0};
  applyGain(std::vector<std::int16_t>{c.in}, out, c.gain);
  EXPECT_EQ(out[0], c.out);
}

// 101 x 1.5 = 151.5 becomes 151 and -151.5 becomes -151, where rounding down would give -152.
// Infinity times 0 is NaN in floating point, so silence needs the explicit expectation of 0.
INSTANTIATE_TEST_SUITE_P(
    Samples, GainOnSamples,
    testing::Values(GainCase{4.0, 10000, 32767}, GainCase{4.0, -10000, -32768},
                    GainCase{1.5, 101, 151}, GainCase{1.5, -101, -151}, GainCase{6.0, 6000, 32767},
                    GainCase{6.0, -7, -42}, GainCase{1.0, -32768, -32768}, GainCase{0.0, 1234, 0},
                    GainCase{0.5, -3, -1},
                    // a user gain so large that it is infinite once the master gain is applied
                    GainCase{std::numeric_limits<double>::infinity(), 0, 0},
                    GainCase{std::numeric_limits<double>::infinity(), -5, -32768}));

TEST(GainOnSamples, SumOfSquaresIsOfTheClampedValuesBeforeTruncation) {
  // 101 x 1.5 = 151.5 counts as 151.5², not 151²; 10000 x 4 counts as 32767².
  std::vector<std::int16_t> frame{101, 10000};
  EXPECT_DOUBLE_EQ(applyGainInPlace(frame, 1.5), 151.5 * 151.5 + 15000.0 * 15000.0);
  std::vector<std::int16_t> loud{10000, -10000};
  // The two limits differ by one, so the loud pair adds two different squares.
  EXPECT_DOUBLE_EQ(applyGainInPlace(loud, 4.0), 32767.0 * 32767.0 + 32768.0 * 32768.0);
}

struct ClampCase {
  double given;
  double stream;  // microphone and master gain
  double user;
};

class GainClamp : public testing::TestWithParam<ClampCase> {};

TEST_P(GainClamp, StreamAndUserRules) {
  const ClampCase& c = GetParam();
  EXPECT_EQ(clampStreamGain(c.given), c.stream);
  EXPECT_EQ(clampUserGain(c.given), c.user);
}

// A stream gain of zero or less becomes 1.0 and one above 4.0 becomes 4.0. For a user gain zero is
// a valid value, negatives become zero, and 10.0 passes unchanged.
INSTANTIATE_TEST_SUITE_P(Values, GainClamp,
                         testing::Values(ClampCase{-1.0, 1.0, 0.0}, ClampCase{0.0, 1.0, 0.0},
                                         ClampCase{0.25, 0.25, 0.25}, ClampCase{0.5, 0.5, 0.5},
                                         ClampCase{4.0, 4.0, 4.0}, ClampCase{4.01, 4.0, 4.01},
                                         ClampCase{5.0, 4.0, 5.0}, ClampCase{10.0, 4.0, 10.0}));

}  // namespace
}  // namespace parlotta::audio
