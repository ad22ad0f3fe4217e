#pragma once
// The sound layer under the audio engine: a backend (PulseAudio or ALSA) that lists devices
// and opens them as 48 kHz signed 16-bit streams (capture mono, playback stereo with the
// channels interleaved, left first) whose data callback runs on an audio thread. Errors carry the
// backend's name and its own description ("pulseaudio: No such entity").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/audio_format.h"
#include "common/error.h"

namespace parlotta::audio::backend {

// The numbering users of the catalogue print in log lines.
enum class DeviceType : int { playback = 1, capture = 2 };

inline int typeNumber(DeviceType type) { return static_cast<int>(type); }

inline constexpr std::uint32_t bytesPerSample = 2;  // signed 16-bit little-endian

// Capture is mono; playback is stereo, so that each voice can come from its own side.
inline constexpr std::uint32_t channelsOf(DeviceType type) {
  return type == DeviceType::playback ? playbackChannels : 1;
}
// One frame: a sample of every channel.
inline constexpr std::uint32_t bytesPerFrame(DeviceType type) {
  return channelsOf(type) * bytesPerSample;
}

struct DeviceInfo {
  std::string name;  // what users are shown
  std::string id;    // the backend's identifier text (sink/source name, PCM name)
};

// Called on the device's audio thread: output to fill (playback) or input captured (capture),
// and the frame count; the other span is empty. Must never block.
using DataCallback = std::function<void(std::span<std::byte> output,
                                        std::span<const std::byte> input, std::uint32_t frames)>;

// Called at most once, on a backend thread, when a started device stops for good on its own
// (the sound server went away, the device was removed, the device thread met an error it
// cannot recover from). Must return at once.
using FailureCallback = std::function<void(const Error& cause)>;

// Called on the device's audio thread after data callbacks, when the backend knows it: how long
// a sample takes between the callback and the device's far side (playback: from the callback
// until it is heard; capture: from when it was captured until the callback), as the sound
// server reports it. Must never block.
using LatencySink = std::function<void(std::chrono::microseconds latency)>;

struct DeviceConfig {
  DeviceType type = DeviceType::playback;
  std::optional<std::string> id;  // none: the system default device
  DataCallback callback;
  FailureCallback onFailure;  // may be empty
  LatencySink onLatency;      // may be empty; ALSA does not tell
};

// An open device. Destroying it releases it: once the destructor has returned, neither of its
// callbacks runs any more. A device keeps alive what it needs of its backend, so it may outlive
// the backend object that opened it.
class Device {
 public:
  virtual ~Device() = default;
  virtual Status start() = 0;
};

// Messages the backend posts about itself (connection, library diagnostics).
using LogSink = std::function<void(std::string_view message)>;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* name() const = 0;
  virtual Result<std::vector<DeviceInfo>> enumerate(DeviceType type) = 0;
  virtual Result<std::unique_ptr<Device>> open(DeviceConfig config) = 0;
  // Whether the backend lost its sound server for good: nothing more can be listed or opened
  // through it, and a new backend of the same kind is needed once the server is back.
  virtual bool lost() const { return false; }
};

// The first backend that starts, PulseAudio before ALSA. The error names every backend tried.
Result<std::unique_ptr<Backend>> createBackend(const LogSink& logSink);

// A new backend of the named kind only ("pulseaudio", "alsa"): the one to replace a backend
// that was lost, so that a sound server that restarts is not replaced by another way to the
// same cards.
Result<std::unique_ptr<Backend>> createBackendLike(std::string_view name, const LogSink& logSink);

}  // namespace parlotta::audio::backend
