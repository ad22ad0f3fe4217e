/*
 * Sends one speaker's packets to the mix and to the activity meter, then passes the meter's
 * findings to the speaking sink. play and onQuiet both evaluate and then move the deadline, so a
 * caller that follows deadline() keeps getting silence noticed. Reports go through report(), which
 * remembers the id last shown as speaking.
 */
#include "audio/incoming_voice.h"

#include "audio/gain.h"
#include "voice/opus_codec.h"

namespace parlotta::audio {

IncomingVoice::IncomingVoice(std::string id, const PlaybackGains& gains, Mixer::Voice& voice,
                             SpeakingSink speaking, const Clock& clock)
    : gains_(gains),
      voice_(voice),
      speaking_(std::move(speaking)),
      clock_(clock),
      activity_(clock.now()),
      id_(std::move(id)),
      gained_(voice::maxDecodedSamples) {
  // Sets the deadline before the first packet, so that deadline() is valid from the start.
  scheduleQuiet();
}

void IncomingVoice::setId(std::string_view id) {
  // Nothing is told here; the old id's indicator is cleared by the next report.
  if (!id.empty() && id != id_) id_ = std::string(id);
}

void IncomingVoice::play(std::span<const std::int16_t> samples, bool endOfTransmission) {
  const double gain = gains_.gainFor(id_);
  if (gain == 1.0) {
    voice_.write(samples);
  } else {
    // The buffer only grows. The span is made after the resize, which may move the storage, and is
    // cut to this packet's length.
    if (gained_.size() < samples.size()) gained_.resize(samples.size());
    const std::span<std::int16_t> gained(gained_.data(), samples.size());
    applyGain(samples, gained, gain);
    voice_.write(gained);
  }

  activity_.add(samples);
  const Clock::time_point now = clock_.now();
  if (activity_.due(now) || endOfTransmission) report(activity_.evaluate(now));
  scheduleQuiet();
}

void IncomingVoice::onQuiet() {
  report(activity_.evaluate(clock_.now()));
  scheduleQuiet();
}

void IncomingVoice::onEnd() { report(activity_.end()); }

void IncomingVoice::scheduleQuiet() {
  const Clock::time_point now = clock_.now();
  deadline_ = now + activity_.quietTimeout(now);
}

void IncomingVoice::report(const std::optional<SpeakingReport>& report) {
  if (!report || !speaking_) return;
  // Without an id there is no one to report on, and speakingAs_ stays as it was.
  if (id_.empty()) return;
  // A speaker whose avatar UUID arrives while talking is known by the UUID from then on; the
  // name it was reported speaking under is told it stopped, or that indicator stays lit.
  if (speakingAs_ && *speakingAs_ != id_) speaking_(*speakingAs_, false, 0.0F);
  speaking_(id_, report->speaking, report->level);
  if (report->speaking) {
    speakingAs_ = id_;
  } else {
    speakingAs_.reset();
  }
}

}  // namespace parlotta::audio
