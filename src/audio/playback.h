#pragma once
// The playback path: every remote speaker's packets through its playout (jitter buffer,
// decoding, concealment) and its incoming voice (gains, voice activity) into its own voice in
// the mix, placed where the speaker stands against the own avatar (spatial.h), and the mix
// into the playback device's output.
//
// The playback device's reads pace the playouts: the callback notes each read (DevicePace), and
// onTimer, run just before the next read is due, has every talking speaker's audio made until
// the speaker's queue in the mix holds what that read takes (or what a read that keeps to no
// grid takes if it comes later, before the next run); it then asks to run again just before
// the read after it. Incoming packets only wait in the jitter buffers meanwhile, so the
// voice client reads them in one batch per device period. While no device reads, the
// playouts step on the clock, 10 ms at a time, so that speaking is still reported.
//
// Threads: the incoming-voice calls (onVoice and the rest) come from one thread at a time, the
// voice client's receive thread, which also runs the playouts from onTimer; the playback
// callback runs on the device thread and never waits; the viewer's commands set gains and
// reset the mix.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/clock.h"
#include "audio/device_pace.h"
#include "audio/incoming_voice.h"
#include "audio/mixer.h"
#include "audio/playback_gains.h"
#include "audio/speaking_sink.h"
#include "audio/voice_playout.h"
#include "common/mutex.h"
#include "common/own_place.h"
#include "voice/audio_transport.h"

namespace parlotta::audio {

class PlaybackPath {
 public:
  // spkGain is clamped like setSpeakerVolume. The clock times the voice-activity
  // evaluations; the listener is where the own avatar stands (none: every voice is centred).
  // Both must outlive the path.
  PlaybackPath(double spkGain, SpeakingSink speaking, const Clock& clock = steadyClock(),
               const OwnPlace* listener = nullptr);
  ~PlaybackPath();
  PlaybackPath(const PlaybackPath&) = delete;
  PlaybackPath& operator=(const PlaybackPath&) = delete;

  // The playback device's data callback body (device thread): fills the whole output
  // (16-bit little-endian stereo) with the speakers' mixed samples, silence where they run
  // short.
  void onPlayback(std::span<std::byte> output);
  // The playback device is closed: its callback is not called again.
  void onDeviceClosed() { mixer_.onDeviceClosed(); }

  // Incoming voice. A speaker's first packet adds it to the mix.
  void onVoice(const voice::ReceivedVoice& frame) EXCLUDES(speakersMutex_);
  void onVoiceIdentity(std::uint32_t sender, std::string_view id) EXCLUDES(speakersMutex_);
  // The speaker's voice ends: what it has buffered is played at once, what is queued still
  // plays, and it is reported silent if it was speaking.
  void onVoiceEnd(std::uint32_t sender) EXCLUDES(speakersMutex_);
  void onVoiceEndAll() EXCLUDES(speakersMutex_);
  // Plays what the device's next read needs once it is near, evaluates the speakers from whom
  // nothing came in time, tidies the mix, and returns when it wants to run next (and whether
  // it wants the voice that comes meanwhile in one batch then).
  voice::AudioSchedule onTimer() EXCLUDES(speakersMutex_);

  // Empties every queued sample (render device switch, teardown).
  void reset();

  void setSpeakerVolume(double gain);
  void setUserVolume(const std::string& id, double gain);

  // How long before a read of the device the playouts are run: a base, and what the timer
  // came late lately.
  static constexpr std::chrono::microseconds kLead{2000};
  static constexpr std::chrono::microseconds kMostLateness{6000};

  // Speakers whose voice has not ended, and voices still in the mix.
  std::size_t speakerCount() EXCLUDES(speakersMutex_);
  std::size_t mixedVoiceCount() { return mixer_.voiceCount(); }
  // What waits for a speaker's device reads: packets in its jitter buffer, samples in its
  // queue in the mix.
  struct Backlog {
    std::size_t buffered = 0;
    std::size_t queued = 0;
  };
  std::optional<Backlog> backlog(std::uint32_t sender) EXCLUDES(speakersMutex_);
  // The playout's figures of a speaker whose voice has not ended.
  std::optional<PlayoutStats> playoutStats(std::uint32_t sender) EXCLUDES(speakersMutex_);

 private:
  struct Speaker {
    std::shared_ptr<Mixer::Voice> voice;
    std::unique_ptr<IncomingVoice> incoming;
    std::unique_ptr<VoicePlayout> playout;
  };

  // The sender's speaker, added to the mix if new; null when no decoder can be made (logged).
  Speaker* speakerFor(const voice::ReceivedVoice& frame) REQUIRES(speakersMutex_);
  void endSpeaker(Speaker& speaker);
  // Runs the playouts for what the device takes next; returns when to run them again.
  Clock::time_point playOut(Clock::time_point now) REQUIRES(speakersMutex_);

  const Clock& clock_;
  const OwnPlace* const listener_;
  const SpeakingSink speaking_;
  PlaybackGains gains_;
  Mixer mixer_;
  DevicePace pace_;  // noted by the playback callback, read by the playouts
  // Uncontended in a session (the receive thread); it orders the end of the stream after the
  // last incoming call.
  Mutex speakersMutex_;
  std::map<std::uint32_t, Speaker> speakers_ GUARDED_BY(speakersMutex_);
  // The playouts' schedule, kept by the timer (the receive thread).
  std::optional<Clock::time_point> playAt_ GUARDED_BY(speakersMutex_);  // asked for
  Clock::time_point::duration lateness_
      GUARDED_BY(speakersMutex_){};                      // of the timer, lately (decays)
  bool devicePaced_ GUARDED_BY(speakersMutex_) = false;  // the last run followed the device
  // The playouts have stepped for the time up to here, and a fraction of a sample more.
  std::optional<Clock::time_point> steppedUpTo_ GUARDED_BY(speakersMutex_);
  double fraction_ GUARDED_BY(speakersMutex_) = 0;
};

}  // namespace parlotta::audio
