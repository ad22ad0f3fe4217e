#include "audio/own_voice_activity.h"

namespace parlotta::audio {
namespace {

// How far above the noise floor a level must be to count as speech.
constexpr double kAboveFloor = 22.0;
// The share of the gap by which the floor climbs towards a louder level per evaluation.
constexpr double kFloorRise = 0.006;

}  // namespace

std::optional<SpeakingReport> OwnVoiceActivity::evaluate(bool sending, Clock::time_point now) {
  const double rms = meter_.rms();
  if (noiseFloor_ > rms) {
    noiseFloor_ = rms;
  } else {
    noiseFloor_ += kFloorRise * (rms - noiseFloor_);
  }
  if (sending && rms > noiseFloor_ + kAboveFloor) speakUntil_ = now + kSpeakingHold;
  const bool speaking = sending && now < speakUntil_;

  std::optional<SpeakingReport> report = reportOf(speaking, speaking_, rms);
  speaking_ = speaking;
  meter_.clear();
  lastEvaluation_ = now;
  return report;
}

std::optional<SpeakingReport> OwnVoiceActivity::end() {
  if (!speaking_) return std::nullopt;
  speaking_ = false;
  speakUntil_ = {};
  return SpeakingReport{false, 0.0F};
}

}  // namespace parlotta::audio
