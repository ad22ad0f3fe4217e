/*
 * Turns the metered level of a remote voice into speaking reports: a loud evaluation pushes the
 * end of the hold forward, and speaking lasts until that instant passes.
 */
#include "audio/remote_voice_activity.h"

#include <algorithm>

namespace parlotta::audio {
namespace {

// A remote level strictly above this counts as speech.
constexpr double kSpeechLevel = 120.0;

}  // namespace

std::optional<SpeakingReport> RemoteVoiceActivity::evaluate(Clock::time_point now) {
  const double rms = meter_.rms();
  if (rms > kSpeechLevel) holdEnd_ = now + kSpeakingHold;
  const bool speaking = now < holdEnd_;

  // Compares with the previous state, so speaking_ may change only after this.
  std::optional<SpeakingReport> report = reportOf(speaking, speaking_, rms);
  lastEvaluation_ = now;
  meter_.clear();
  speaking_ = speaking;
  return report;
}

std::optional<SpeakingReport> RemoteVoiceActivity::end() const {
  if (!speaking_) return std::nullopt;
  return SpeakingReport{false, 0.0F};
}

std::chrono::nanoseconds RemoteVoiceActivity::quietTimeout(Clock::time_point now) const {
  const auto until = [now](Clock::time_point when) {
    // With 250 ms of hold left the wait is 250 ms; an instant already past gives zero, never a
    // negative wait.
    return std::clamp<std::chrono::nanoseconds>(when - now, std::chrono::nanoseconds::zero(),
                                                kSpeakingHold);
  };
  if (meter_.count() > 0) return until(lastEvaluation_ + kEvaluationPeriod);
  if (speaking_) return until(holdEnd_);
  return kSpeakingHold;
}

}  // namespace parlotta::audio
