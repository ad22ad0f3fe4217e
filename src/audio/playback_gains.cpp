/*
 * Keeps the master gain and the per-user gains behind one lock, clamping on the way in so that
 * look-ups need no checks.
 */
#include "audio/playback_gains.h"

#include "audio/gain.h"

namespace parlotta::audio {

PlaybackGains::PlaybackGains(double spkGain) : spkGain_(clampStreamGain(spkGain)) {}

void PlaybackGains::setSpeakerVolume(double gain) {
  MutexLock lock(gainMu_);
  spkGain_ = clampStreamGain(gain);
}

void PlaybackGains::setUserVolume(const std::string& id, double gain) {
  if (id.empty()) return;
  MutexLock lock(gainMu_);
  userGain_[id] = clampUserGain(gain);
}

double PlaybackGains::gainFor(const std::string& id) const {
  MutexLock lock(gainMu_);
  const auto entry = userGain_.find(id);
  if (entry == userGain_.end()) return spkGain_;
  // A user gain of 0.5 under a master gain of 2 gives 1.0.
  return entry->second * spkGain_;
}

}  // namespace parlotta::audio
