#pragma once
// When the playback device takes audio, and how much: the time and size of its reads, written
// by the device thread, read by the thread that plays the speakers out, which makes each
// speaker's audio just before the read that takes it. A sound server's reads need not be
// even (a pipe's pages: 20 ms, then 43 ms 40 ms later; 512 samples, then 480): the next read
// is expected as soon as the shortest interval lately, as large as the largest read lately.
// Lock-free; a reading taken while a read is being noted is off by one read at worst.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "audio/clock.h"

namespace parlotta::audio {

class DevicePace {
 public:
  // The device thread: the device took `samples` now. Reads less than a millisecond apart
  // count as one (a sound server's request met in pieces).
  void onRead(Clock::time_point at, std::size_t samples);

  // What must be queued for the device by `until`: a read as large as the largest lately, if
  // one may come by then (an overdue read may come any moment), and when the read after it
  // may come.
  struct Coming {
    std::size_t samples = 0;
    Clock::time_point nextRead;  // the first read beyond `until`
    std::size_t largest = 0;     // samples of the largest read lately
  };
  // None while the reads do not tell (fewer than two, or none for 200 ms: no device plays).
  std::optional<Coming> coming(Clock::time_point now, Clock::time_point until) const;

 private:
  std::atomic<std::int64_t> last_{0};      // the last read, in the clock's ticks; 0 before any
  std::atomic<std::int64_t> interval_{0};  // the shortest between two reads, lately
  std::atomic<std::int64_t> size_{0};      // samples taken by the last read
  // The most samples one read took in this window of reads, and in the one before it.
  std::atomic<std::int64_t> windowLargest_{0};
  std::atomic<std::int64_t> previousLargest_{0};
  int windowReads_ = 0;  // the device thread's own
};

}  // namespace parlotta::audio
