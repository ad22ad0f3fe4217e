#pragma once
// What the audio engine needs of a voice client session: a sender for each audio stream's
// outgoing frames, and the remote users' voice packets through an audio handler.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/own_place.h"

namespace parlotta::voice {

// 16-bit mono samples at 48 kHz.
using Samples = std::vector<std::int16_t>;
using TimePoint = std::chrono::steady_clock::time_point;

// One voice packet of a remote user, as it came: the audio side orders, decodes and plays it.
// (A packet, of one or more 10 ms frames.)
struct ReceivedVoice {
  std::uint32_t sender = 0;             // the user's session
  std::string_view id;                  // the user's id for the viewer: avatar UUID, else name
  std::int64_t sequence = 0;            // the sender's count of 10 ms frames up to this packet
  std::span<const std::uint8_t> opus;   // one Opus packet
  int samples = 0;                      // its length at 48 kHz, as its header tells
  bool endOfTransmission = false;       // the sender marked this packet the last of its talk spurt
  std::optional<WorldVector> position;  // where the sender stands, if the packet tells
};

// When an audio handler wants its timer run next, and how it wants incoming voice.
struct AudioSchedule {
  TimePoint next = TimePoint::max();  // TimePoint::max(): not before the next packet
  // The handler plays voice at its own pace (a device's reads): the voice datagrams that come
  // meanwhile are wanted in one batch just before `next`, not each as it comes.
  bool batchVoice = false;
};

// Receives the remote users' voice. Every call comes on the client's receive thread, one at a
// time, and must return at once: it never waits for a device, a viewer or another thread.
class AudioHandler {
 public:
  virtual ~AudioHandler() = default;
  virtual void onVoice(const ReceivedVoice& packet) = 0;
  // The id by which the viewer knows a user who has spoken changed.
  virtual void onVoiceIdentity(std::uint32_t sender, std::string_view id) = 0;
  // The user left: its voice ends.
  virtual void onVoiceEnd(std::uint32_t sender) = 0;
  // The session ended: every voice ends.
  virtual void onVoiceEndAll() = 0;
  // Runs what has fallen due by `now`; returns when it wants to be called next, and how.
  virtual AudioSchedule onTimer(TimePoint now) = 0;
};

// Sends the frames of one audio stream (480 samples, 10 ms each), each as soon as it comes. The
// end of a transmission goes out on one more frame, of silence, marked as the last.
class VoiceSender {
 public:
  virtual ~VoiceSender() = default;
  virtual void send(std::span<const std::int16_t> frame) = 0;
  // Ends an open transmission: a frame of silence marked last, then the encoder is reset.
  virtual void finish() = 0;
  // One frame's time passes with nothing to send (the microphone is muted): the transmission,
  // if one is open, ends in this frame's place as finish() ends it; else the frame counts in
  // the sequence numbers, so that listeners read the next packet's time right.
  virtual void skip() = 0;
};

using AudioHandlerLink = std::uint64_t;

class AudioTransport {
 public:
  virtual ~AudioTransport() = default;
  // The length of one outgoing frame (10 ms).
  virtual std::chrono::nanoseconds audioInterval() const = 0;
  // A sender for one audio stream; null when no encoder could be made (logged).
  virtual std::unique_ptr<VoiceSender> newVoiceSender() = 0;
  // The handler is not owned: its owner detaches it before it goes.
  virtual AudioHandlerLink attachAudioHandler(AudioHandler& handler) = 0;
  // After this returns, the handler is called no more.
  virtual void detachAudioHandler(AudioHandlerLink link) = 0;
};

}  // namespace parlotta::voice
