#pragma once
// Where a remote voice seems to come from: its gain in each ear, for where its speaker stands
// against the listener, both in the viewer's frame (x east, y north, z up, in metres).
//
// Distance (in three dimensions) sets the loudness: full up to fullGainDistance, then the
// inverse-distance law (-6 dB for each doubling), and silence beyond silentBeyond. Direction
// (in the horizontal plane, against the way the listener faces) sets the balance, by
// equal-power panning: the two ears' powers add up to the same whatever the direction, a voice
// ahead or behind is equally loud in both, and one straight to a side is heard in that ear
// alone. The balance is scaled so that a voice straight ahead plays at its gain in both ears,
// as a voice without a position does.

#include <optional>

#include "common/own_place.h"

namespace parlotta::audio {

// Nearer than this, a voice plays at full gain.
inline constexpr float fullGainDistance = 5.0F;
// Farther than this, a voice is silent.
inline constexpr float silentBeyond = 60.0F;

struct EarGains {
  float left = 1.0F;
  float right = 1.0F;
  bool operator==(const EarGains&) const = default;
};

// A voice without a place: centred, at full gain.
inline constexpr EarGains centred{1.0F, 1.0F};

// The gains of a voice from `speaker` heard at `listener` facing `facing` (only its horizontal
// part counts; none, or a vertical one, leaves the voice centred). Without the listener's or
// the speaker's position, the voice is centred at full gain.
EarGains earGains(const std::optional<WorldVector>& listener,
                  const std::optional<WorldVector>& facing,
                  const std::optional<WorldVector>& speaker);

}  // namespace parlotta::audio
