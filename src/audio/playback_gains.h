#pragma once
// The playback gains of one audio stream: the master gain (clamped to 1..4, 0 or less meaning
// 1) and a gain per user id (0 or more, no upper bound). Read by every incoming-voice worker,
// set by the viewer's commands; the gain lock is held only for a copy or a look-up.

#include <mutex>
#include <string>
#include <unordered_map>

namespace parlotta::audio {

class PlaybackGains {
 public:
  explicit PlaybackGains(double spkGain);

  void setSpeakerVolume(double gain);
  // An empty id is ignored. Entries are never removed.
  void setUserVolume(const std::string& id, double gain);

  // The factor for a user's samples: the master gain, times the user's own gain if the
  // viewer set one for exactly this id.
  double gainFor(const std::string& id) const;

 private:
  mutable std::mutex gainMu_;  // guards the fields below
  double spkGain_;
  std::unordered_map<std::string, double> userGain_;
};

}  // namespace parlotta::audio
