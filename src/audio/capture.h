#pragma once
// The capture path: microphone blocks from the device thread, regrouped into 10 ms frames,
// gained, metered, judged for the own voice activity, and handed to the voice client.

#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>

#include "audio/speaking.h"
#include "voice/audio_transport.h"

namespace parlotta::audio {

class CapturePath {
 public:
  // frameSize: samples per frame (480). micGain is clamped like setMicGain.
  CapturePath(std::size_t frameSize, double micGain, SpeakingSink speaking);
  ~CapturePath();

  // The capture device's data callback body (device thread): never waits.
  void onCapture(std::span<const std::byte> input);

  void setMicGain(double gain);

  // The capture worker's body: runs until stop is requested. `sending` is read once per
  // frame; while it is true each frame is handed to `outgoing` (waiting until the client
  // takes it or stop is requested).
  class SendSwitch {
   public:
    virtual ~SendSwitch() = default;
    virtual bool sending() = 0;
  };
  void captureLoop(std::stop_token stop, SendSwitch& sendSwitch,
                   const std::shared_ptr<voice::OutgoingQueue>& outgoing);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace parlotta::audio
