#pragma once
// When the playback device takes audio next: the time and size of its reads, written by the
// device thread, read by the thread that plays the speakers out. A playout that waits for a
// late packet asks it whether the device would run short of the speaker's audio first.
// Lock-free; a reading taken while a read is being noted is off by one read at worst, which
// only makes a wait a little shorter or longer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "audio/clock.h"

namespace parlotta::audio {

class DevicePace {
 public:
  // The device thread: the device took `samples` now.
  void onRead(Clock::time_point at, std::size_t samples);

  // When the device will take more than the `queued` samples that wait for it, if its reads
  // so far tell (it has read at least twice, lately).
  std::optional<Clock::time_point> nextNeed(std::size_t queued, Clock::time_point now) const;

 private:
  std::atomic<std::int64_t> last_{0};      // the last read, in the clock's ticks; 0 before any
  std::atomic<std::int64_t> interval_{0};  // between the last two reads
  std::atomic<std::int64_t> size_{0};      // samples taken by the last read
};

}  // namespace parlotta::audio
