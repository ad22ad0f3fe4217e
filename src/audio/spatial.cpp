#include "audio/spatial.h"

#include <cmath>
#include <numbers>

namespace parlotta::audio {

EarGains earGains(const std::optional<WorldVector>& listener,
                  const std::optional<WorldVector>& facing,
                  const std::optional<WorldVector>& speaker) {
  if (!listener || !speaker) return centred;
  const double dx = double(speaker->x) - double(listener->x);
  const double dy = double(speaker->y) - double(listener->y);
  const double dz = double(speaker->z) - double(listener->z);
  const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (distance > silentBeyond) return {0.0F, 0.0F};
  const double gain = distance <= fullGainDistance ? 1.0 : fullGainDistance / distance;

  // The sine of the speaker's bearing from the way the listener faces, positive to the right:
  // the right of a facing (fx, fy) in a right-handed frame with z up is (fy, -fx).
  const double across = std::hypot(dx, dy);
  const double fx = facing ? double(facing->x) : 0.0;
  const double fy = facing ? double(facing->y) : 0.0;
  const double ahead = std::hypot(fx, fy);
  if (across == 0.0 || ahead == 0.0) {
    return {static_cast<float>(gain), static_cast<float>(gain)};
  }
  const double toRight = (dx * fy - dy * fx) / (across * ahead);
  const double angle = (1.0 + toRight) * std::numbers::pi / 4.0;
  const double scale = gain * std::numbers::sqrt2;
  return {static_cast<float>(scale * std::cos(angle)), static_cast<float>(scale * std::sin(angle))};
}

}  // namespace parlotta::audio
