#pragma once
// The Opus decoders of the remote users who speak. However many users the server lets speak,
// at most maxSpeakers are decoded at once: a speaker keeps its decoder until it has been silent
// for speakerIdleTime and another user needs the place; until then the others' voice is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "common/error.h"
#include "voice/audio_transport.h"
#include "voice/opus_codec.h"

namespace parlotta::voice {

// Far more voices than anyone can follow at once, and each costs a decoder (about 18 KiB) and
// its decoding time on the receive thread (a few percent of a core per speaker).
inline constexpr std::size_t maxSpeakers = 64;
// Longer than the pauses within a talk spurt and the speaking hold of the playback path.
inline constexpr std::chrono::seconds speakerIdleTime{2};

class SpeakerDecoders {
 public:
  struct Place {
    OpusPacketDecoder* decoder = nullptr;   // null: every place is taken by a recent speaker
    std::optional<std::uint32_t> replaced;  // the silent speaker who gave up the place
  };

  // The sender's decoder, marked heard at `now`. A sender without one gets a free place, else
  // the place of the speaker silent the longest when that one has been silent long enough.
  Result<Place> placeFor(std::uint32_t sender, TimePoint now);
  // The user left: its place is free.
  void remove(std::uint32_t sender) { speakers_.erase(sender); }
  void clear() { speakers_.clear(); }
  std::size_t size() const { return speakers_.size(); }

 private:
  struct Speaker {
    OpusPacketDecoder decoder;
    TimePoint lastHeard;
  };
  // The speaker's place handed to the sender, when the speaker silent the longest is idle.
  std::optional<std::uint32_t> takeIdlePlace(std::uint32_t sender, TimePoint now);

  std::map<std::uint32_t, Speaker> speakers_;
};

}  // namespace parlotta::voice
