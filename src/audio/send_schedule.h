#pragma once
// When the capture path sends: each change of the send switch (mute, unmute) placed at the
// capture position where it came, that is the count of samples the capture device had
// delivered by then. The capture worker judges each frame by the switch as it stood while
// the frame's samples were captured, however far behind the device it runs: a frame is sent
// only when sending was on for the whole of it.
//
// Threads: set() on any thread (the viewer's); sendsThroughout() on the capture worker. One
// lock, held for a few comparisons.

#include <cstdint>
#include <deque>

#include "common/mutex.h"

namespace parlotta::audio {

class SendSchedule {
 public:
  // Changes the worker has not reached yet, at most; when more come, the oldest counts as
  // reached (the worker is that far behind only when it has stalled).
  static constexpr std::size_t kMostPending = 64;

  // Sending on or off from the sample at `position` on. A change that repeats the switch's
  // state is none; one at the same position as the change before it replaces that one (no
  // sample was captured in between).
  void set(bool on, std::uint64_t position);

  // Whether every sample in [start, end) was captured while sending. `start` only grows from
  // one call to the next: the changes at or before it are taken as reached.
  bool sendsThroughout(std::uint64_t start, std::uint64_t end);

 private:
  struct Change {
    std::uint64_t position;
    bool on;
  };

  Mutex mutex_;
  bool on_ GUARDED_BY(mutex_) = false;  // before the first pending change
  std::deque<Change> pending_ GUARDED_BY(mutex_);
};

}  // namespace parlotta::audio
