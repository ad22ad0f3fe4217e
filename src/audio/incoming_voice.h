#pragma once
// The work on one remote speaker's audio as the playout hands it over: the speaker's gain
// applied into the speaker's voice in the mix, and the speaker's voice activity reported
// under the speaker's id (avatar UUID, else user name). Runs on the thread that handles
// incoming voice; never waits.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/clock.h"
#include "audio/mixer.h"
#include "audio/playback_gains.h"
#include "audio/remote_voice_activity.h"
#include "audio/speaking_sink.h"
#include "voice/audio_transport.h"

namespace parlotta::audio {

class IncomingVoice {
 public:
  // The voice must outlive this object; the gains and the clock too.
  IncomingVoice(std::string id, const PlaybackGains& gains, Mixer::Voice& voice,
                SpeakingSink speaking, const Clock& clock);

  // The speaker's next audio (a decoded packet, or concealment in place of a missing one):
  // queued with the gains, metered as played before the gains, evaluated when due or when it
  // ends a talk spurt.
  void play(std::span<const std::int16_t> samples, bool endOfTransmission);

  // The id by which the viewer knows the speaker changed; an empty id is ignored (the last
  // one known stays).
  void setId(std::string_view id);

  // No packet came until deadline(): evaluate what there is.
  void onQuiet();

  // The speaker's voice ended: a speaker still reported speaking is reported silent.
  void onEnd();

  // When onQuiet is due if no packet comes first.
  Clock::time_point deadline() const { return deadline_; }

 private:
  void report(const std::optional<SpeakingReport>& report);
  void scheduleQuiet();

  const PlaybackGains& gains_;
  Mixer::Voice& voice_;
  SpeakingSink speaking_;
  const Clock& clock_;
  RemoteVoiceActivity activity_;
  std::string id_;
  std::optional<std::string> speakingAs_;  // the id last reported speaking, while it is
  voice::Samples gained_;                  // reused for the gained copy of each packet
  Clock::time_point deadline_;
};

}  // namespace parlotta::audio
