/*
 * Feeds OwnPlace coordinates as doubles and checks which of them end up as the stored position and
 * facing. The two halves of an update are judged apart, so a bad position does not stop a good
 * facing from being taken, nor the reverse. Infinite values, NaN and numbers beyond a float are
 * refused, and so is a facing of all zeros.
 */
#include "common/own_place.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace parlotta {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Finite as a double, beyond a 32-bit float.
constexpr double kBeyondFloat = 1e39;

// Each case follows a first command that set position (1, 2, 3) facing north.
TEST(OwnPlace, AnUnusablePositionOrFacingLeavesTheOneBefore) {
  struct Case {
    const char* name;
    double x, y, z, atX, atY, atZ;
    std::optional<WorldVector> position;
    std::optional<WorldVector> facing;
  };
  const WorldVector before{1, 2, 3};
  const WorldVector north{0, 1, 0};
  const Case cases[] = {
      {"both new", -4, 5.5, 0, 1, 0, 0, WorldVector{-4, 5.5, 0}, WorldVector{1, 0, 0}},
      {"no facing (an older viewer)", 7, 8, 9, 0, 0, 0, WorldVector{7, 8, 9}, north},
      {"facing need not be of unit length", 0, 0, 0, 0, -3, 0.5, WorldVector{0, 0, 0},
       WorldVector{0, -3, 0.5}},
      {"position infinite", kInf, 0, 0, 1, 0, 0, before, WorldVector{1, 0, 0}},
      {"position not a number", 0, kNaN, 0, 1, 0, 0, before, WorldVector{1, 0, 0}},
      {"position beyond a float", 0, 0, -kBeyondFloat, 1, 0, 0, before, WorldVector{1, 0, 0}},
      {"facing beyond a float", 1, 1, 1, kBeyondFloat, 0, 0, WorldVector{1, 1, 1}, north},
      {"facing not a number", 1, 1, 1, 0, 0, kNaN, WorldVector{1, 1, 1}, north},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case: a refused value leaves the earlier one showing, so a shared object
    // would carry results from one case into the next.
    OwnPlace place;
    place.update(1, 2, 3, 0, 1, 0);
    place.update(c.x, c.y, c.z, c.atX, c.atY, c.atZ);
    EXPECT_EQ(place.position(), c.position);
    EXPECT_EQ(place.facing(), c.facing);
  }
}

TEST(OwnPlace, NothingIsKnownUntilTheViewerTellsAUsableOne) {
  OwnPlace place;
  EXPECT_EQ(place.position(), std::nullopt);
  EXPECT_EQ(place.facing(), std::nullopt);
  // Both halves are refused here, the position for its NaN and the facing for its zero length, so
  // both must stay empty and not turn into zeros.
  place.update(kNaN, 0, 0, 0, 0, 0);
  EXPECT_EQ(place.position(), std::nullopt);
  EXPECT_EQ(place.facing(), std::nullopt);
  // The largest float is still a place.
  const double most = std::numeric_limits<float>::max();
  place.update(most, -most, 0, 0, 0, 0);
  EXPECT_EQ(place.position(), (WorldVector{std::numeric_limits<float>::max(),
                                           -std::numeric_limits<float>::max(), 0}));
}

}  // namespace
}  // namespace parlotta
