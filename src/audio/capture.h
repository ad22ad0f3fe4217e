#pragma once
// The capture path: microphone blocks from the device thread, regrouped into 10 ms frames,
// cleaned (the echo of what was played cancelled, noise suppressed), gained, metered, judged
// for the own voice activity, and encoded and sent by the capture worker.
//
// Threads: the device callback writes into a preallocated lock-free ring and posts a wake-up
// that never blocks; the capture worker takes whole frames out of the ring and does the rest.
// The send switch is set from the viewer's thread, at the ring's write position.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>

#include "audio/clock.h"
#include "audio/echo_reference.h"
#include "audio/microphone_processing.h"
#include "audio/speaking_sink.h"
#include "voice/audio_transport.h"

namespace parlotta::audio {

// The microphone's clean-up on the capture worker: the processing (none: the microphone goes
// out as captured) and where its far end comes from (none: nothing is played to cancel).
struct MicrophoneCleanUp {
  std::unique_ptr<MicrophoneProcessing> processing;
  EchoReference* farEnd = nullptr;
};

class CapturePath {
 public:
  // Work of the stream's own that the capture worker runs between frames: called after each
  // wake-up, it returns when it wants to run next (Clock::time_point::max() for not before the
  // next wake-up).
  using Chore = std::function<Clock::time_point(Clock::time_point now)>;

  // About 1.4 s of microphone samples may wait for the worker (a power of two).
  static constexpr std::size_t kRingSamples = 65536;

  // frameSize: samples per frame (480; 0 is taken as 480). micGain is clamped like
  // setMicGain. The clock times the level log and the voice-activity evaluations, counted
  // from now; it must outlive the path, and so must the clean-up's far end.
  CapturePath(std::size_t frameSize, double micGain, SpeakingSink speaking,
              const Clock& clock = steadyClock(), MicrophoneCleanUp cleanUp = {});
  ~CapturePath();
  CapturePath(const CapturePath&) = delete;
  CapturePath& operator=(const CapturePath&) = delete;

  // The capture device's data callback body (device thread): never waits, never allocates.
  // The samples are little-endian 16-bit; an odd last byte is ignored. A block that does not
  // fit into the ring whole is dropped.
  void onCapture(std::span<const std::byte> input);

  // 0 or less becomes 1, above 4 becomes 4; the next frame uses it.
  void setMicGain(double gain);

  // The send switch (any thread; off at first): from the next sample the device captures on,
  // frames go to the sender, or do not. A frame is sent only when it was captured while
  // sending throughout. Muting ends the transmission with the end mark in the first muted
  // frame's place; each frame captured while muted after it is skipped, so that the sequence
  // numbers run on with the capture clock; after unmute only audio captured since goes out.
  void setSending(bool on);

  // Whether the clean-up cancels echo: then it reads the far end given to it.
  bool cancelsEcho() const;

  // The echo path changed (a device was opened: another one, or the same again), any thread:
  // before its next frame the worker forgets what the clean-up learnt of the old path and what
  // was played through it.
  void echoPathChanged();

  // Wakes the capture worker (any thread; never waits) to run its chore.
  void wake();

  // The capture worker's body: runs until stop is requested, then ends the transmission (see
  // endTransmission). Each frame goes to the sender (which may be null: then nothing is
  // sent), or is skipped, as the send switch stood while it was captured. The chore, if any,
  // runs when wake() asks for it and when it falls due.
  void captureLoop(std::stop_token stop, voice::VoiceSender* sender, const Chore& chore = {});

  // On the capture worker (from its chore), when the microphone has stopped: the sender is
  // finished (the end mark goes out) and, when the own avatar was last reported
  // speaking, it is reported not speaking.
  void endTransmission(voice::VoiceSender* sender);

  // One frame of the capture worker (on the worker's thread, or on the one thread that drives
  // the path without a worker), changed in place: the clean-up, the microphone gain, the periodic
  // level log, the own voice activity, and the frame to the sender while sending, else a
  // skip.
  void processOutgoing(std::span<std::int16_t> frame, bool sending, voice::VoiceSender* sender);

 private:
  // The frame through the clean-up, if there is one, each 10 ms after the far end played
  // before it. True when the clean-up took most of an audible frame out (10 dB or more).
  bool clean(std::span<std::int16_t> frame);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace parlotta::audio
