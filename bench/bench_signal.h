#pragma once
// Test signals for the benchmarks, at 48 kHz: a speech-like one (a few voiced harmonics with a
// slow envelope and a little noise), and the click that the delay benchmarks time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>

#include "common/audio_format.h"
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

// One 10 ms frame of a loud 1 kHz tone.
inline voice::Samples clickFrame() {
  constexpr double kPi = 3.14159265358979323846;
  voice::Samples frame(frameSamples);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    frame[i] =
        static_cast<std::int16_t>(20000 * std::sin(2 * kPi * 1000.0 * double(i) / sampleRate));
  }
  return frame;
}

// A microphone's frames for timing clicks: silence, or a click once one is asked for. The
// feeding thread takes the frames; the bench asks for clicks and reads when each was taken.
class Clicker {
 public:
  using Clock = std::chrono::steady_clock;
  // The next frame to feed.
  voice::Samples next() {
    if (!due_.exchange(false)) return voice::Samples(frameSamples);
    taken_ = Clock::now().time_since_epoch().count();
    return clickFrame();
  }
  // The next frame fed is a click.
  void ask() {
    taken_ = 0;
    due_ = true;
  }
  // When the click asked for was fed, once it was.
  std::optional<Clock::time_point> taken() const {
    const Clock::rep at = taken_.load();
    if (at == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

 private:
  std::atomic<bool> due_{false};
  std::atomic<Clock::rep> taken_{0};
};

}  // namespace parlotta::bench
