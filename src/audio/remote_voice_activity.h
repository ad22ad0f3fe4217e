#pragma once
// A remote user's voice activity: the level of the samples as received since the last
// evaluation. A level above 120 holds "speaking" for 600 ms. Evaluations follow the packets
// (at most one per 100 ms) and are also asked for when a talk spurt ends and when no packet
// came for the rest of the hold, so that a user who falls silent is reported silent.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "audio/clock.h"
#include "audio/voice_activity.h"

namespace parlotta::audio {

class RemoteVoiceActivity {
 public:
  // start: the time the evaluations are counted from (the worker's start).
  explicit RemoteVoiceActivity(Clock::time_point start) : lastEvaluation_(start) {}

  // Meters a packet's samples as received (before any gain).
  void add(std::span<const std::int16_t> samples) { meter_.add(samples); }

  // Whether a packet-driven evaluation is due: at least 100 ms since the last one.
  bool due(Clock::time_point now) const { return now - lastEvaluation_ >= kEvaluationPeriod; }

  // Evaluates what was metered since the last evaluation. Returns the report to send: on
  // every change and, while speaking lasts, at every evaluation; nothing during a silence.
  std::optional<SpeakingReport> evaluate(Clock::time_point now);

  // The report when the stream ends: speaking false if the last evaluation said speaking.
  std::optional<SpeakingReport> end() const;

  // How long to wait for the next packet before evaluating anyway. Samples still unevaluated
  // are evaluated when their evaluation is due, as if a packet had come; then, while
  // speaking, the wait runs to the end of the hold, so that a user who fell silent (muted,
  // lost, or ended the talk spurt) is reported silent when the hold runs out. Otherwise the
  // wait is one hold period.
  std::chrono::nanoseconds quietTimeout(Clock::time_point now) const;

  bool speaking() const { return speaking_; }

 private:
  LevelMeter meter_;
  Clock::time_point lastEvaluation_;
  Clock::time_point holdEnd_{};  // the earliest instant: no hold
  bool speaking_ = false;
};

}  // namespace parlotta::audio
