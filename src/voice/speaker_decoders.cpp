/*
 * Maps each sender to its own Opus decoder and the time it was last heard. placeFor turns to
 * takeIdlePlace only when a new sender finds the map full. The decoder it returns points into the
 * map and serves that sender until the entry is removed, cleared or handed on.
 */
#include "voice/speaker_decoders.h"

#include <algorithm>

namespace parlotta::voice {

Result<SpeakerDecoders::Place> SpeakerDecoders::placeFor(std::uint32_t sender, TimePoint now) {
  Place place;
  auto found = speakers_.find(sender);
  if (found == speakers_.end() && speakers_.size() >= maxSpeakers) {
    place.replaced = takeIdlePlace(sender, now);
    // Not an error: the result holds a null decoder, which callers must check for.
    if (!place.replaced) return place;
    found = speakers_.find(sender);
  }
  if (found == speakers_.end()) {
    auto created = OpusPacketDecoder::create();
    if (!created) return created.error();
    found = speakers_.emplace(sender, Speaker{std::move(*created), now}).first;
  }
  // A place just taken over still carries the old speaker's time, so without this it would soon be
  // taken again.
  found->second.lastHeard = now;
  place.decoder = &found->second.decoder;
  return place;
}

std::optional<std::uint32_t> SpeakerDecoders::takeIdlePlace(std::uint32_t sender, TimePoint now) {
  const auto oldest = std::min_element(
      speakers_.begin(), speakers_.end(),
      [](const auto& a, const auto& b) { return a.second.lastHeard < b.second.lastHeard; });
  if (oldest == speakers_.end() || now - oldest->second.lastHeard < speakerIdleTime)
    return std::nullopt;
  const std::uint32_t replaced = oldest->first;
  // The decoder goes to the new speaker, started afresh.
  auto node = speakers_.extract(oldest);
  // Rekeying the extracted node reuses the decoder where it is, without creating another.
  node.key() = sender;
  node.mapped().decoder.reset();
  speakers_.insert(std::move(node));
  return replaced;
}

}  // namespace parlotta::voice
