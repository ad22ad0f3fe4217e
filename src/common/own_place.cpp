/*
 * Narrows the viewer's doubles to floats and keeps the last usable position and facing under one
 * mutex, so readers on other threads get a whole vector or none.
 */
#include "common/own_place.h"

#include <cmath>
#include <limits>

namespace parlotta {

std::optional<WorldVector> finiteWorldVector(double x, double y, double z) {
  // Tested on the double, before the cast: 1e39 is finite as a double but beyond the largest
  // float, and converting it would be undefined.
  const auto fits = [](double value) {
    return std::isfinite(value) && std::fabs(value) <= std::numeric_limits<float>::max();
  };
  if (!fits(x) || !fits(y) || !fits(z)) return std::nullopt;
  return WorldVector{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
}

void OwnPlace::update(double x, double y, double z, double atX, double atY, double atZ) {
  const std::optional<WorldVector> position = finiteWorldVector(x, y, z);
  std::optional<WorldVector> facing = finiteWorldVector(atX, atY, atZ);
  if (facing && facing->x == 0 && facing->y == 0 && facing->z == 0) facing.reset();
  MutexLock lock(mutex_);
  if (position) position_ = position;
  if (facing) facing_ = facing;
}

std::optional<WorldVector> OwnPlace::position() const {
  MutexLock lock(mutex_);
  return position_;
}

std::optional<WorldVector> OwnPlace::facing() const {
  MutexLock lock(mutex_);
  return facing_;
}

}  // namespace parlotta
