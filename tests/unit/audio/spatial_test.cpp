#include "audio/spatial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace parlotta::audio {
namespace {

constexpr float kSqrt2 = 1.41421356F;

double decibels(double ratio) { return 20 * std::log10(ratio); }

// The listener stands at (10, 20, 1) facing north, unless a case says otherwise; speakers are
// placed around it.
TEST(Spatial, GainForDistanceAndBalanceForDirection) {
  const WorldVector listener{10, 20, 1};
  const WorldVector north{0, 1, 0};
  const auto at = [&](float east, float northward, float up) {
    return WorldVector{listener.x + east, listener.y + northward, listener.z + up};
  };
  struct Case {
    const char* name;
    std::optional<WorldVector> listener;
    std::optional<WorldVector> facing;
    std::optional<WorldVector> speaker;
    EarGains expected;
  };
  const Case cases[] = {
      // Distance, straight ahead: both ears at the distance's gain.
      {"0 m", listener, north, at(0, 0, 0), {1, 1}},
      {"5 m ahead", listener, north, at(0, 5, 0), {1, 1}},
      {"10 m ahead", listener, north, at(0, 10, 0), {0.5F, 0.5F}},
      {"20 m ahead", listener, north, at(0, 20, 0), {0.25F, 0.25F}},
      {"60 m ahead", listener, north, at(0, 60, 0), {5.0F / 60, 5.0F / 60}},
      {"61 m ahead", listener, north, at(0, 61, 0), {0, 0}},
      {"distance counts height too", listener, north, at(0, 6, 8), {0.5F, 0.5F}},
      // Direction, within full-gain distance.
      {"behind", listener, north, at(0, -3, 0), {1, 1}},
      {"90 degrees right", listener, north, at(3, 0, 0), {0, kSqrt2}},
      {"90 degrees left", listener, north, at(-3, 0, 0), {kSqrt2, 0}},
      {"45 degrees left",
       listener,
       north,
       at(-2, 2, 0),
       {kSqrt2 * std::cos(3.14159265F / 4 * (1 - std::sqrt(0.5F))),
        kSqrt2 * std::sin(3.14159265F / 4 * (1 - std::sqrt(0.5F)))}},
      {"straight above", listener, north, at(0, 0, 3), {1, 1}},
      {"facing east, the speaker to the north is on the left",
       listener,
       WorldVector{2, 0, 0},
       at(0, 3, 0),
       {kSqrt2, 0}},
      {"only the facing's horizontal part counts",
       listener,
       WorldVector{0, 1, 5},
       at(3, 0, 0),
       {0, kSqrt2}},
      {"a facing straight up leaves the voice centred",
       listener,
       WorldVector{0, 0, 1},
       at(3, 0, 0),
       {1, 1}},
      {"no facing: centred, at the distance's gain",
       listener,
       std::nullopt,
       at(20, 0, 0),
       {0.25F, 0.25F}},
      // Without both places the voice is centred at full gain.
      {"no own position", std::nullopt, north, at(40, 0, 0), {1, 1}},
      {"no speaker position", listener, north, std::nullopt, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EarGains gains = earGains(c.listener, c.facing, c.speaker);
    EXPECT_NEAR(gains.left, c.expected.left, 1e-5);
    EXPECT_NEAR(gains.right, c.expected.right, 1e-5);
  }
}

// Equal power: wherever the speaker stands at one distance, the two ears' powers add up to the
// same, and a voice straight to a side is far louder in that ear.
TEST(Spatial, EveryDirectionHasTheSamePowerAndASideVoiceIsInItsEar) {
  const WorldVector listener{0, 0, 0};
  const WorldVector north{0, 1, 0};
  for (int degrees = 0; degrees < 360; degrees += 15) {
    SCOPED_TRACE(degrees);
    const double radians = degrees * 3.14159265358979 / 180;
    const WorldVector speaker{float(10 * std::sin(radians)), float(10 * std::cos(radians)), 0};
    const EarGains gains = earGains(listener, north, speaker);
    EXPECT_NEAR(gains.left * gains.left + gains.right * gains.right, 2 * 0.5 * 0.5, 1e-5);
  }
  const EarGains right = earGains(listener, north, WorldVector{1, 0, 0});
  const EarGains nearlyRight = earGains(listener, north, WorldVector{1, 0.05F, 0});
  EXPECT_GE(decibels(nearlyRight.right / nearlyRight.left), 15);
  EXPECT_NEAR(right.left, 0, 1e-6);
}

}  // namespace
}  // namespace parlotta::audio
