#pragma once
// Gains on 16-bit samples: the clamps that gains get when they reach a stream, and the
// sample arithmetic (64-bit product, clamped to the 16-bit range, truncated toward zero).

#include <cstdint>
#include <span>

namespace parlotta::audio {

// Microphone and master playback gain: 0 or less becomes 1, above 4 becomes 4.
double clampStreamGain(double gain);

// Per-user playback gain: 0 or less becomes 0, no upper bound.
double clampUserGain(double gain);

// s x gain in 64-bit floating point, clamped to -32768..32767 (not yet truncated).
inline double gainedSample(std::int16_t sample, double gain) {
  const double value = static_cast<double>(sample) * gain;
  if (value > 32767.0) return 32767.0;
  if (value < -32768.0) return -32768.0;
  if (value != value) return 0.0;  // 0 x infinity
  return value;
}

// Applies the gain in place and returns the sum of the squared clamped values (before
// truncation), which the microphone meter uses.
double applyGainInPlace(std::span<std::int16_t> samples, double gain);

// The sum of the squared samples.
double sumOfSquares(std::span<const std::int16_t> samples);

// Writes the gained samples into out (at least as long as in); a gain of exactly 1 copies.
void applyGain(std::span<const std::int16_t> in, std::span<std::int16_t> out, double gain);

}  // namespace parlotta::audio
