#pragma once
// The capture path: microphone blocks from the device thread, regrouped into 10 ms frames,
// gained, metered, judged for the own voice activity, and encoded and sent by the capture
// worker.
//
// Threads: the device callback writes into a preallocated lock-free ring and posts a wake-up
// that never blocks; the capture worker takes whole frames out of the ring and does the rest.

#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>

#include "audio/clock.h"
#include "audio/speaking_sink.h"
#include "voice/audio_transport.h"

namespace parlotta::audio {

class CapturePath {
 public:
  // About 1.4 s of microphone samples may wait for the worker (a power of two).
  static constexpr std::size_t kRingSamples = 65536;

  // frameSize: samples per frame (480; 0 is taken as 480). micGain is clamped like
  // setMicGain. The clock times the level log and the voice-activity evaluations, counted
  // from now; it must outlive the path.
  CapturePath(std::size_t frameSize, double micGain, SpeakingSink speaking,
              const Clock& clock = steadyClock());
  ~CapturePath();
  CapturePath(const CapturePath&) = delete;
  CapturePath& operator=(const CapturePath&) = delete;

  // The capture device's data callback body (device thread): never waits, never allocates.
  // The samples are little-endian 16-bit; an odd last byte is ignored. A block that does not
  // fit into the ring whole is dropped.
  void onCapture(std::span<const std::byte> input);

  // 0 or less becomes 1, above 4 becomes 4; the next frame uses it.
  void setMicGain(double gain);

  class SendSwitch {
   public:
    virtual ~SendSwitch() = default;
    virtual bool sending() const = 0;
  };

  // The capture worker's body: runs until stop is requested, then finishes the sender (the
  // held frame goes out marked last) and, when the own avatar was last reported speaking,
  // reports it not speaking. `sending` is read once per frame; while it is true each frame goes
  // to the sender (which may be null: then nothing is sent).
  void captureLoop(std::stop_token stop, const SendSwitch& sendSwitch, voice::VoiceSender* sender);

  // One frame of the capture worker (on the worker's thread, or on the one thread that drives
  // the path without a worker), changed in place: the microphone gain, the periodic
  // level log, the own voice activity, and, while sending, the frame to the sender.
  void processOutgoing(std::span<std::int16_t> frame, const SendSwitch& sendSwitch,
                       voice::VoiceSender* sender);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace parlotta::audio
