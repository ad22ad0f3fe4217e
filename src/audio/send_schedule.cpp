#include "audio/send_schedule.h"

#include <algorithm>

namespace parlotta::audio {

void SendSchedule::set(bool on, std::uint64_t position) {
  MutexLock lock(mutex_);
  if (!pending_.empty()) {
    const Change& last = pending_.back();
    if (last.on == on) return;
    // Positions come from the device's count, read outside the lock: never behind the last.
    position = std::max(position, last.position);
    if (last.position == position) {
      pending_.pop_back();  // on and off again with nothing captured between: no change
      return;
    }
  } else if (on_ == on) {
    return;
  }
  pending_.push_back({position, on});
  if (pending_.size() > kMostPending) {
    on_ = pending_.front().on;
    pending_.pop_front();
  }
}

bool SendSchedule::sendsThroughout(std::uint64_t start, std::uint64_t end) {
  MutexLock lock(mutex_);
  while (!pending_.empty() && pending_.front().position <= start) {
    on_ = pending_.front().on;
    pending_.pop_front();
  }
  return on_ && (pending_.empty() || pending_.front().position >= end);
}

}  // namespace parlotta::audio
