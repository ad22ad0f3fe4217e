/*
 * Grants places by keeping a last-heard time per sender. A known sender only has its time renewed,
 * while a new one facing a full map needs takeIdlePlace to erase the longest-silent entry first.
 */
#include "voice/speaker_places.h"

#include <algorithm>

namespace parlotta::voice {

SpeakerPlaces::Place SpeakerPlaces::placeFor(std::uint32_t sender, TimePoint now) {
  Place place;
  if (!lastHeard_.contains(sender) && lastHeard_.size() >= maxSpeakers) {
    place.replaced = takeIdlePlace(now);
    if (!place.replaced) return place;
  }
  lastHeard_[sender] = now;
  place.placed = true;
  return place;
}

std::optional<std::uint32_t> SpeakerPlaces::takeIdlePlace(TimePoint now) {
  const auto oldest =
      std::min_element(lastHeard_.begin(), lastHeard_.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  // With a 2 s idle time, a speaker last heard at 10.0 s keeps its place at 11.9 s and loses it at
  // 12.0 s.
  if (oldest == lastHeard_.end() || now - oldest->second < speakerIdleTime) return std::nullopt;
  const std::uint32_t replaced = oldest->first;
  lastHeard_.erase(oldest);
  return replaced;
}

}  // namespace parlotta::voice
