#pragma once
// The playback path: one bounded queue and one incoming-voice worker per remote user's
// stream, mixed into the playback device's output; gains and remote voice activity.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "audio/speaking.h"
#include "voice/audio_transport.h"

namespace parlotta::audio {

class PlaybackPath {
 public:
  // spkGain is clamped like setSpeakerVolume.
  PlaybackPath(double spkGain, SpeakingSink speaking);
  ~PlaybackPath();  // ends and joins the incoming-voice workers

  // The playback device's data callback body (device thread): fills the whole output
  // (16-bit little-endian mono) with the users' mixed samples, silence where they run short.
  void onPlayback(std::span<std::byte> output);

  // Starts an incoming-voice worker for a remote user's stream and returns at once.
  void startIncoming(voice::IncomingStream stream);
  // Waits until every incoming-voice worker has ended (their packet queues must be closed).
  void joinIncoming();

  // Empties every queued sample (render device switch, teardown).
  void reset();

  void setSpeakerVolume(double gain);
  void setUserVolume(const std::string& id, double gain);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace parlotta::audio
