#pragma once
// What the own and the remote voice-activity evaluations share: their timing, the level
// meter, and the mapping from a speaking decision and an rms to the reported level.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace parlotta::audio {

// Voice activity is evaluated at most once per this period.
inline constexpr std::chrono::milliseconds kEvaluationPeriod{100};
// A level above the threshold keeps a voice speaking for this long.
inline constexpr std::chrono::milliseconds kSpeakingHold{600};

// One decision to pass to the speaking sink.
struct SpeakingReport {
  bool speaking = false;
  float level = 0.0F;
  bool operator==(const SpeakingReport&) const = default;
};

// 0 when not speaking; while speaking, (rms - 30) / 500 clamped to 0..1, narrowed to a
// 32-bit float and raised to at least 0.15.
float speakingLevel(bool speaking, double rms);

// What an evaluation reports: every change, and every evaluation while speaking lasts; a
// continuing silence reports nothing.
std::optional<SpeakingReport> reportOf(bool speaking, bool wasSpeaking, double rms);

// Sum of squares and number of samples since it was last cleared.
class LevelMeter {
 public:
  void add(double sumSquares, std::size_t count) {
    sumSquares_ += sumSquares;
    count_ += count;
  }
  void add(std::span<const std::int16_t> samples);
  // sqrt(sum / count), or 0 when nothing was added.
  double rms() const;
  std::size_t count() const { return count_; }
  void clear() {
    sumSquares_ = 0.0;
    count_ = 0;
  }

 private:
  double sumSquares_ = 0.0;
  std::size_t count_ = 0;
};

}  // namespace parlotta::audio
