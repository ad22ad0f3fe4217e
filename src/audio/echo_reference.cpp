/*
 * Averages each played stereo frame to one mono sample and queues it through a small stack buffer,
 * while two atomics carry the device latencies independently of the audio.
 */
#include "audio/echo_reference.h"

#include <array>

#include "common/audio_format.h"

namespace parlotta::audio {

void EchoReference::onPlayed(std::span<const std::byte> output) {
  const std::size_t frames = output.size() / playbackFrameBytes;
  // Checked once for the whole block: with one writer, the reader can only free more room, so the
  // later chunk writes still fit.
  if (frames == 0 || ring_.capacity() - ring_.size() < frames) return;
  std::array<std::int16_t, 256> chunk{};
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(chunk.size(), frames - done);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t frame = (done + i) * playbackChannels;
      std::int32_t sum = 0;
      for (std::size_t c = 0; c < std::size_t(playbackChannels); ++c) sum += sampleAt(output, frame + c);
      // Summed in 32 bits because two samples of 32767 make 65534, beyond 16 bits; the mean fits
      // again.
      chunk[i] = static_cast<std::int16_t>(sum / playbackChannels);
    }
    ring_.write(std::span(chunk.data(), n));
    done += n;
  }
}

bool EchoReference::nextFrame(std::span<std::int16_t> frame) {
  if (ring_.size() < frame.size()) return false;
  ring_.read(frame);
  return true;
}

void EchoReference::notePlaybackLatency(std::chrono::microseconds latency) {
  playbackLatencyUs_.store(latency.count(), std::memory_order_relaxed);
}

void EchoReference::noteCaptureLatency(std::chrono::microseconds latency) {
  captureLatencyUs_.store(latency.count(), std::memory_order_relaxed);
}

int EchoReference::deviceDelayMs(int otherwise) const {
  const std::int64_t playback = playbackLatencyUs_.load(std::memory_order_relaxed);
  const std::int64_t capture = captureLatencyUs_.load(std::memory_order_relaxed);
  // A single untold latency, still -1, makes the sum meaningless; 20000 and 10500 microseconds
  // give 30 ms, the fraction dropped.
  if (playback < 0 || capture < 0) return otherwise;
  return static_cast<int>((playback + capture) / 1000);
}

}  // namespace parlotta::audio
