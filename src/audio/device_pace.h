#pragma once
// When the playback device takes audio, and how much: the time and size of its reads, written
// by the device thread, read by the thread that plays the speakers out, which makes each
// speaker's audio just before the read that takes it. A sound server's reads need not be even
// (a pipe's pages: 512 samples, 512 10 ms later, then 960 after 20 ms), but each takes about
// what has played since the one before: the next read is expected as soon as the shortest
// interval lately, and to take what plays until it comes, plus the most that a read took
// lately beyond what had played before it. Lock-free; a reading taken while a read is being
// noted is off by one read at worst.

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

  // What must be queued for the device by `until`: what a read that may come by then takes,
  // (an overdue read may come any moment), and when the read after it may come.
  struct Coming {
    std::size_t samples = 0;
    // What the read takes if it comes after the shortest interval and takes no more than
    // played meanwhile (0 if none may come by `until`).
    std::size_t likely = 0;
    Clock::time_point nextRead;  // the first read beyond `until`
  };
  // None while the reads do not tell (fewer than two, or none for 200 ms: no device plays).
  std::optional<Coming> coming(Clock::time_point now, Clock::time_point until) const;

 private:
  std::atomic<std::int64_t> last_{0};      // the last read, in the clock's ticks; 0 before any
  std::atomic<std::int64_t> interval_{0};  // the shortest between two reads, lately
  std::int64_t size_ = 0;                  // samples taken by the last read (the device's own)
  std::int64_t gap_ = 0;                   // before the last read (the device's own)
  std::int64_t readStart_ = 0;             // the last read's first piece (the device's own)
  // The most samples that one read took beyond what had played since the read before it, in
  // this window of reads and in the one before it.
  std::atomic<std::int64_t> windowExcess_{0};
  std::atomic<std::int64_t> previousExcess_{0};
  int windowReads_ = 0;  // the device thread's own
};

}  // namespace parlotta::audio
