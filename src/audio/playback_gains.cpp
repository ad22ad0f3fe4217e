#include "audio/playback_gains.h"

#include "audio/gain.h"

namespace parlotta::audio {

PlaybackGains::PlaybackGains(double spkGain) : spkGain_(clampStreamGain(spkGain)) {}

void PlaybackGains::setSpeakerVolume(double gain) {
  std::lock_guard lock(gainMu_);
  spkGain_ = clampStreamGain(gain);
}

void PlaybackGains::setUserVolume(const std::string& id, double gain) {
  if (id.empty()) return;
  std::lock_guard lock(gainMu_);
  userGain_[id] = clampUserGain(gain);
}

double PlaybackGains::gainFor(const std::string& id) const {
  std::lock_guard lock(gainMu_);
  const auto entry = userGain_.find(id);
  if (entry == userGain_.end()) return spkGain_;
  return entry->second * spkGain_;
}

}  // namespace parlotta::audio
