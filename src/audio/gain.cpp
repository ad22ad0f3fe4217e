/*
 * Limits gains and applies them through gainedSample, whose clamp keeps each narrowing cast within
 * the 16-bit range.
 */
#include "audio/gain.h"

#include <algorithm>

namespace parlotta::audio {

double clampStreamGain(double gain) {
  // The negated comparison also catches NaN, which would pass a plain "gain <= 0.0" test.
  if (!(gain > 0.0)) return 1.0;
  if (gain > 4.0) return 4.0;
  return gain;
}

double clampUserGain(double gain) {
  if (!(gain > 0.0)) return 0.0;
  return gain;
}

double applyGainInPlace(std::span<std::int16_t> samples, double gain) {
  double sumSquares = 0.0;
  for (std::int16_t& sample : samples) {
    const double value = gainedSample(sample, gain);
    sample = static_cast<std::int16_t>(value);
    // Adds the value before truncation: sample 101 at gain 0.5 stores 50 but adds 50.5 squared,
    // 2550.25.
    sumSquares += value * value;
  }
  return sumSquares;
}

double sumOfSquares(std::span<const std::int16_t> samples) {
  double sum = 0.0;
  for (const std::int16_t sample : samples) sum += double(sample) * double(sample);
  return sum;
}

void applyGain(std::span<const std::int16_t> in, std::span<std::int16_t> out, double gain) {
  if (gain == 1.0) {
    std::copy(in.begin(), in.end(), out.begin());
    return;
  }
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[i] = static_cast<std::int16_t>(gainedSample(in[i], gain));
  }
}

}  // namespace parlotta::audio
