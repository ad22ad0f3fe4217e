#pragma once
// The playback path: one bounded queue and one incoming-voice worker per remote user's
// stream, mixed into the playback device's output; gains and remote voice activity.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "audio/clock.h"
#include "audio/speaking.h"
#include "voice/audio_transport.h"

namespace parlotta::audio {

class PlaybackPath {
 public:
  // spkGain is clamped like setSpeakerVolume. The clock times the voice-activity
  // evaluations; it must outlive the path.
  PlaybackPath(double spkGain, SpeakingSink speaking, const Clock& clock = steadyClock());
  ~PlaybackPath();  // stops and joins the incoming-voice workers that remain
  PlaybackPath(const PlaybackPath&) = delete;
  PlaybackPath& operator=(const PlaybackPath&) = delete;

  // The playback device's data callback body (device thread): fills the whole output
  // (16-bit little-endian mono) with the users' mixed samples, silence where they run short.
  void onPlayback(std::span<std::byte> output);

  // Starts an incoming-voice worker for a remote user's stream and returns at once. The
  // worker ends when the stream's packet queue is closed.
  void startIncoming(voice::IncomingStream stream);
  // Waits until every incoming-voice worker has ended (their packet queues must be closed).
  void joinIncoming();

  // Empties every queued sample (render device switch, teardown).
  void reset();

  void setSpeakerVolume(double gain);
  void setUserVolume(const std::string& id, double gain);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace parlotta::audio
