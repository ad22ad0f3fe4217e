/*
 * Turns sample energy into speaking reports: LevelMeter accumulates squares into an rms, which
 * reportOf passes through speakingLevel unless silence merely continues.
 */
#include "audio/voice_activity.h"

#include <algorithm>
#include <cmath>

namespace parlotta::audio {

std::optional<SpeakingReport> reportOf(bool speaking, bool wasSpeaking, double rms) {
  if (speaking == wasSpeaking && !speaking) return std::nullopt;
  return SpeakingReport{speaking, speakingLevel(speaking, rms)};
}

float speakingLevel(bool speaking, double rms) {
  if (!speaking) return 0.0F;
  // An rms of 280 gives 0.5; 105 gives 0.15, so quieter speech reports the floor below.
  const double value = std::clamp((rms - 30.0) / 500.0, 0.0, 1.0);
  return std::max(static_cast<float>(value), 0.15F);
}

void LevelMeter::add(std::span<const std::int16_t> samples) {
  double sumSquares = 0.0;
  for (const std::int16_t sample : samples) {
    const double value = sample;
    // Summed as double: two squares of -32768 already exceed a 32-bit int.
    sumSquares += value * value;
  }
  add(sumSquares, samples.size());
}

double LevelMeter::rms() const {
  // Avoids 0/0, which would yield NaN.
  if (count_ < 1) return 0.0;
  return std::sqrt(sumSquares_ / static_cast<double>(count_));
}

}  // namespace parlotta::audio
