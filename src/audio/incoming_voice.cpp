#include "audio/incoming_voice.h"

#include "audio/gain.h"

namespace parlotta::audio {

IncomingVoice::IncomingVoice(Identify identify, const PlaybackGains& gains, RingBuffer& queue,
                             SpeakingSink speaking, const Clock& clock)
    : identify_(std::move(identify)),
      gains_(gains),
      queue_(queue),
      speaking_(std::move(speaking)),
      clock_(clock),
      activity_(clock.now()) {}

const std::string& IncomingVoice::refreshId() {
  std::string id = identify_ ? identify_() : std::string();
  if (!id.empty()) id_ = std::move(id);
  return id_;
}

void IncomingVoice::onPacket(const voice::VoicePacket& packet) {
  const std::span<const std::int16_t> samples(packet.samples);
  const double gain = gains_.gainFor(refreshId());
  if (gain == 1.0) {
    queue_.write(samples);
  } else {
    if (gained_.size() < samples.size()) gained_.resize(samples.size());
    const std::span<std::int16_t> gained(gained_.data(), samples.size());
    applyGain(samples, gained, gain);
    queue_.write(gained);
  }

  activity_.add(samples);
  const Clock::time_point now = clock_.now();
  if (activity_.due(now) || packet.endOfTransmission) report(activity_.evaluate(now));
}

void IncomingVoice::onQuiet() { report(activity_.evaluate(clock_.now())); }

void IncomingVoice::onEnd() { report(activity_.end()); }

std::chrono::nanoseconds IncomingVoice::quietTimeout() const {
  return activity_.quietTimeout(clock_.now());
}

void IncomingVoice::report(const std::optional<SpeakingReport>& report) {
  if (!report || !speaking_) return;
  const std::string& id = refreshId();
  if (id.empty()) return;
  // A user whose avatar UUID arrives while talking is known by the UUID from then on; the
  // name it was reported speaking under is told it stopped, or that indicator stays lit.
  if (speakingAs_ && *speakingAs_ != id) speaking_(*speakingAs_, false, 0.0F);
  speaking_(id, report->speaking, report->level);
  if (report->speaking) {
    speakingAs_ = id;
  } else {
    speakingAs_.reset();
  }
}

}  // namespace parlotta::audio
