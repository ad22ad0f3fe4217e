#pragma once
// The echo canceller's far end: what the playback device was handed, mixed down to mono, on its
// way from the playback callback to the capture worker. The callback hands it over as it fills
// the device's output, so the worker always has the far end before the microphone can hold its
// echo.
//
// Threads: the playback callback is the one writer and never waits or allocates; the capture
// worker is the one reader.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/sample_ring.h"

namespace parlotta::audio {

class EchoReference {
 public:
  // About 1.4 s of playback may wait for the worker (a power of two).
  static constexpr std::size_t kRingSamples = 65536;

  EchoReference() = default;
  EchoReference(const EchoReference&) = delete;
  EchoReference& operator=(const EchoReference&) = delete;

  // The playback callback: the output it has just filled (16-bit little-endian stereo,
  // interleaved), each frame kept as the mean of its channels. A block that does not fit
  // whole is dropped (the worker is not reading: no microphone).
  void onPlayed(std::span<const std::byte> output);

  // The capture worker: the oldest whole frame played (its size in samples), taken out; false
  // when less than a frame waits.
  bool nextFrame(std::span<std::int16_t> frame);
  // The capture worker: everything played so far is forgotten.
  void discard() { ring_.keepNewest(0); }

  // The devices' latencies as their sound server tells them (any thread, never waits).
  void notePlaybackLatency(std::chrono::microseconds latency);
  void noteCaptureLatency(std::chrono::microseconds latency);
  // The time from a sample's hand-over to the playback device until a microphone frame that
  // holds its echo reaches the worker, without the acoustic part: both latencies told, else
  // `otherwise` (milliseconds).
  int deviceDelayMs(int otherwise) const;

 private:
  SampleRing ring_{kRingSamples};
  std::atomic<std::int64_t> playbackLatencyUs_{-1};  // -1: not told
  std::atomic<std::int64_t> captureLatencyUs_{-1};
};

}  // namespace parlotta::audio
