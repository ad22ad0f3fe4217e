#pragma once
// The capture path: microphone blocks from the device thread, regrouped into 10 ms frames,
// gained, metered, judged for the own voice activity, and handed to the voice client.

#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>

#include "audio/clock.h"
#include "audio/speaking.h"
#include "voice/audio_transport.h"

namespace parlotta::audio {

class CapturePath {
 public:
  // frameSize: samples per frame (480; 0 is taken as 480). micGain is clamped like
  // setMicGain. The clock times the level log and the voice-activity evaluations, counted
  // from now; it must outlive the path.
  CapturePath(std::size_t frameSize, double micGain, SpeakingSink speaking,
              const Clock& clock = steadyClock());
  ~CapturePath();
  CapturePath(const CapturePath&) = delete;
  CapturePath& operator=(const CapturePath&) = delete;

  // The capture device's data callback body (device thread): never waits. The samples are
  // little-endian 16-bit; an odd last byte is ignored. When 64 blocks already wait for the
  // worker, the block is dropped.
  void onCapture(std::span<const std::byte> input);

  // 0 or less becomes 1, above 4 becomes 4; the next frame uses it.
  void setMicGain(double gain);

  class SendSwitch {
   public:
    virtual ~SendSwitch() = default;
    virtual bool sending() = 0;
  };

  // The capture worker's body: runs until stop is requested. `sending` is read once per
  // frame; while it is true each frame is handed to `outgoing` (waiting until the client
  // takes it or stop is requested).
  void captureLoop(std::stop_token stop, SendSwitch& sendSwitch,
                   const std::shared_ptr<voice::OutgoingQueue>& outgoing);

  // One frame of the capture worker, changed in place and then handed over: the microphone
  // gain, the periodic level log, the own voice activity, and, while sending, the hand-over
  // to `outgoing` (which may be null: then nothing is handed over). Returns once the client
  // took the frame, the queue was closed, or stop was requested.
  void processOutgoing(voice::Samples frame, std::stop_token stop, SendSwitch& sendSwitch,
                       voice::OutgoingQueue* outgoing);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace parlotta::audio
