#include "audio/playback.h"

#include <cstring>

namespace parlotta::audio {

struct PlaybackPath::State {};

PlaybackPath::PlaybackPath(double, SpeakingSink) : state_(std::make_shared<State>()) {}
PlaybackPath::~PlaybackPath() = default;
// Placeholders until the playback path lands: silence, and no workers.
void PlaybackPath::onPlayback(std::span<std::byte> output) {
  std::memset(output.data(), 0, output.size());
}
void PlaybackPath::startIncoming(voice::IncomingStream) {}
void PlaybackPath::joinIncoming() {}
void PlaybackPath::reset() {}
void PlaybackPath::setSpeakerVolume(double) {}
void PlaybackPath::setUserVolume(const std::string&, double) {}

}  // namespace parlotta::audio
