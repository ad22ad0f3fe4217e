#pragma once
// The playback gains of one audio stream: the master gain (clamped to 1..4, 0 or less meaning
// 1) and a gain per user id (0 or more, no upper bound). Read by every incoming-voice worker,
// set by the viewer's commands; the gain lock is held only for a copy or a look-up.

#include <string>
#include <unordered_map>

#include "common/mutex.h"

namespace parlotta::audio {

class PlaybackGains {
 public:
  explicit PlaybackGains(double spkGain);

  void setSpeakerVolume(double gain) EXCLUDES(gainMu_);
  // An empty id is ignored. Entries are never removed.
  void setUserVolume(const std::string& id, double gain) EXCLUDES(gainMu_);

  // The factor for a user's samples: the master gain, times the user's own gain if the
  // viewer set one for exactly this id.
  double gainFor(const std::string& id) const EXCLUDES(gainMu_);

 private:
  mutable Mutex gainMu_;
  double spkGain_ GUARDED_BY(gainMu_);
  std::unordered_map<std::string, double> userGain_ GUARDED_BY(gainMu_);
};

}  // namespace parlotta::audio
