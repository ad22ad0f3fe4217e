#pragma once
// A speech-like test signal for the benchmarks: a few voiced harmonics with a slow envelope
// and a little noise, at 48 kHz.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "voice/audio_transport.h"

namespace parlotta::bench {

inline voice::Samples speechLikeSignal(std::size_t count, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 200.0);
  voice::Samples samples(count);
  constexpr double kPi = 3.14159265358979323846;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    const double envelope = 0.6 + 0.4 * std::sin(2 * kPi * 3.0 * t);
    double value = 0.0;
    for (int harmonic = 1; harmonic <= 6; ++harmonic) {
      value += std::sin(2 * kPi * 140.0 * harmonic * t) * 3000.0 / harmonic;
    }
    samples[i] =
        static_cast<std::int16_t>(std::clamp(value * envelope + noise(random), -32768.0, 32767.0));
  }
  return samples;
}

}  // namespace parlotta::bench
