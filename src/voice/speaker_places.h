#pragma once
// The places of the remote users who speak: only a placed speaker's voice is handed to the
// audio side, which keeps a jitter buffer and a decoder for each. However many users the server
// lets speak, at most maxSpeakers are placed at once: a speaker keeps its place until it has
// been silent for speakerIdleTime and another user needs the place; until then the others'
// voice is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "voice/audio_transport.h"

namespace parlotta::voice {

// Far more voices than anyone can follow at once, and each costs a decoder and a jitter buffer
// (about 20 KiB) and its decoding time on the receive thread (a few percent of a core per
// speaker).
inline constexpr std::size_t maxSpeakers = 64;
// Longer than the pauses within a talk spurt and the speaking hold of the playback path.
inline constexpr std::chrono::seconds speakerIdleTime{2};

class SpeakerPlaces {
 public:
  struct Place {
    bool placed = false;                    // false: every place is taken by a recent speaker
    std::optional<std::uint32_t> replaced;  // the silent speaker who gave up the place
  };

  // The sender's place, marked heard at `now`. A sender without one gets a free place, else
  // the place of the speaker silent the longest when that one has been silent long enough.
  Place placeFor(std::uint32_t sender, TimePoint now);
  // The user left: its place is free.
  void remove(std::uint32_t sender) { lastHeard_.erase(sender); }
  void clear() { lastHeard_.clear(); }
  std::size_t size() const { return lastHeard_.size(); }

 private:
  // The speaker silent the longest, when that one is idle: its place is taken.
  std::optional<std::uint32_t> takeIdlePlace(TimePoint now);

  std::map<std::uint32_t, TimePoint> lastHeard_;  // by session
};

}  // namespace parlotta::voice
