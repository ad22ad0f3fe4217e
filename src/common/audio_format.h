#pragma once
// The one audio format of the voice path, from the microphone to the speaker: signed 16-bit
// mono at 48 kHz, carried in frames of 10 ms. The devices, Opus, the mix and the playout all
// count samples in it; only the playback device takes the mix in stereo, each voice placed
// between the ears.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace parlotta {

inline constexpr int sampleRate = 48'000;  // samples per second
inline constexpr std::chrono::milliseconds frameDuration{10};

// The samples that a duration holds.
constexpr int samplesIn(std::chrono::milliseconds duration) {
  return static_cast<int>(duration.count() * sampleRate / 1000);
}

// How long a number of samples plays.
constexpr std::chrono::nanoseconds durationOf(std::int64_t samples) {
  return std::chrono::nanoseconds(samples * 1'000'000'000 / sampleRate);
}

inline constexpr int frameSamples = samplesIn(frameDuration);  // 480

// The playback device's channels (left, right, interleaved) and the bytes of one of its frames.
inline constexpr int playbackChannels = 2;
inline constexpr int playbackFrameBytes = playbackChannels * 2;

// The 16-bit little-endian sample at `index` (in samples) of the bytes.
inline std::int16_t sampleAt(std::span<const std::byte> bytes, std::size_t index) {
  const auto low = static_cast<std::uint16_t>(bytes[2 * index]);
  const auto high = static_cast<std::uint16_t>(bytes[2 * index + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

}  // namespace parlotta
