#pragma once
// The work on one remote user's incoming voice, packet by packet: the user's gain applied
// into the user's playback queue, and the user's voice activity reported under the user's id
// (avatar UUID, else user name). The incoming-voice worker drives it from its packet queue.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "audio/clock.h"
#include "audio/playback_gains.h"
#include "audio/remote_voice_activity.h"
#include "audio/ring_buffer.h"
#include "audio/speaking.h"
#include "voice/audio_transport.h"

namespace parlotta::audio {

class IncomingVoice {
 public:
  // Who the user is now; empty when the voice client no longer knows the user.
  using Identify = std::function<std::string()>;

  IncomingVoice(Identify identify, const PlaybackGains& gains, RingBuffer& queue,
                SpeakingSink speaking, const Clock& clock);

  // One decoded packet: queued with the gains, metered as received, evaluated when due or
  // when it ends a talk spurt.
  void onPacket(const voice::VoicePacket& packet);

  // No packet came for quietTimeout(): evaluate what there is.
  void onQuiet();

  // The packet queue was closed: a user still reported speaking is reported silent.
  void onEnd();

  // How long the worker waits for a packet before calling onQuiet.
  std::chrono::nanoseconds quietTimeout() const;

 private:
  // The user's id now, or the last one known when the client has forgotten the user.
  const std::string& refreshId();
  void report(const std::optional<SpeakingReport>& report);

  Identify identify_;
  const PlaybackGains& gains_;
  RingBuffer& queue_;
  SpeakingSink speaking_;
  const Clock& clock_;
  RemoteVoiceActivity activity_;
  std::string id_;
  std::optional<std::string> speakingAs_;  // the id last reported speaking, while it is
  voice::Samples gained_;  // reused for the gained copy of each packet
};

}  // namespace parlotta::audio
