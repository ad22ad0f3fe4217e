#pragma once
// The microphone's clean-up before it is sent: the echo of what the helper plays cancelled, a
// stationary noise suppressed, and the rumble below speech filtered out, by WebRTC's audio
// processing (the canceller with its extended filter and its own delay estimate, as the echo
// cancellation modules of PulseAudio and PipeWire use it). 10 ms frames of 48 kHz mono: the
// far end (what the playback device was handed) goes in first, then the microphone frame that
// may hold its echo. One thread only (the capture worker); never waits.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"

namespace webrtc {
class AudioProcessing;
class AudioFrame;
}  // namespace webrtc

namespace parlotta::audio {

class MicrophoneProcessing {
 public:
  struct Settings {
    bool echoCancellation = true;
    bool noiseSuppression = true;
  };

  static Result<std::unique_ptr<MicrophoneProcessing>> create(const Settings& settings);
  ~MicrophoneProcessing();
  MicrophoneProcessing(const MicrophoneProcessing&) = delete;
  MicrophoneProcessing& operator=(const MicrophoneProcessing&) = delete;

  // 480 samples that the playback device was handed, in the order it played them.
  void farEnd(std::span<const std::int16_t> frame);
  // 480 samples of the microphone, cleaned in place. `delayMs` is what the sound server tells
  // of the time from the far end's hand-over to the device until its echo is captured (a hint:
  // the canceller estimates the delay itself).
  void process(std::span<std::int16_t> frame, int delayMs);
  // The echo path changed (another device): what was learnt of it is forgotten.
  Status reset();

  const Settings& settings() const { return settings_; }

  // The processing every stream opened from now on uses (both on at first): the process's
  // command line sets it before any stream opens. Any thread.
  static void setProcessSettings(const Settings& settings);
  static Settings processSettings();
  // "echo cancellation on, noise suppression off", for the helper log.
  static std::string describe(const Settings& settings);

 private:
  MicrophoneProcessing(Settings settings, std::unique_ptr<webrtc::AudioProcessing> processing);
  Status configure();

  const Settings settings_;
  std::unique_ptr<webrtc::AudioProcessing> processing_;
  std::unique_ptr<webrtc::AudioFrame> frame_;
};

}  // namespace parlotta::audio
