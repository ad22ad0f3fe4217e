#pragma once
// The own avatar's voice activity: the microphone level since the last evaluation against an
// adaptive noise floor. A level more than 22 above the floor while sending holds "speaking"
// for 600 ms. The floor drops at once to a quieter level and climbs back slowly, so a steady
// sound is in time taken for noise.

#include <cstddef>
#include <optional>

#include "audio/clock.h"
#include "audio/voice_activity.h"

namespace parlotta::audio {

class OwnVoiceActivity {
 public:
  // start: the time the evaluations are counted from (the stream's creation).
  explicit OwnVoiceActivity(Clock::time_point start) : lastEvaluation_(start) {}

  // A frame's sum of squares (of the gained samples) and its sample count.
  void add(double sumSquares, std::size_t count) { meter_.add(sumSquares, count); }

  // Whether an evaluation is due: at least 100 ms since the last one.
  bool due(Clock::time_point now) const { return now - lastEvaluation_ >= kEvaluationPeriod; }

  // Evaluates what was added since the last evaluation. Returns the report to send: on every
  // change and, while speaking lasts, at every evaluation; nothing during a silence.
  std::optional<SpeakingReport> evaluate(bool sending, Clock::time_point now);

  // The capture ends: the report that closes a speaking run still open, else nothing.
  std::optional<SpeakingReport> end();

  double noiseFloor() const { return noiseFloor_; }

 private:
  LevelMeter meter_;
  Clock::time_point lastEvaluation_;
  bool speaking_ = false;
  Clock::time_point speakUntil_{};  // the earliest instant: no hold
  double noiseFloor_ = 30.0;
};

}  // namespace parlotta::audio
