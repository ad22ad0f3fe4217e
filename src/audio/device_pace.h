#pragma once
// When the playback device takes audio, and how much: the time and size of its reads, written
// by the device thread, read by the thread that plays the speakers out, which makes each
// speaker's audio just before the read that takes it. A sound server's reads need not be even
// (a pipe's pages: 512 samples, 512 10 ms later, then 960 after 20 ms), but each takes about
// what has played since the one before: the next read is expected as soon as the shortest
// interval lately, and to take what plays until it comes, plus the most that a read took
// lately beyond what had played before it. Nor need the reads keep to a grid of the shortest
// interval (a pipe's pages: 512 after 10 ms, 960 after 15 ms): one may come as late as the
// longest interval lately. "Lately" is this window of reads and the one before, so that a
// pattern of uneven reads is kept and an odd read forgotten. Lock-free; a reading taken while
// a read is being noted is off by one read at worst.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "audio/clock.h"

namespace parlotta::audio {

// The most (kLeast: the least) of a positive figure over this window of reads and the one
// before: noted by the device thread, read by any; 0 while none was noted.
template <bool kLeast>
class Windowed {
 public:
  void note(std::int64_t value) {
    if (value <= 0) return;
    const std::int64_t kept = window_.load(std::memory_order_relaxed);
    window_.store(kept == 0 ? value : pick(kept, value), std::memory_order_relaxed);
  }
  // A new window starts.
  void roll() {
    previous_.store(window_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    window_.store(0, std::memory_order_relaxed);
  }
  std::int64_t get() const {
    const std::int64_t window = window_.load(std::memory_order_relaxed);
    const std::int64_t previous = previous_.load(std::memory_order_relaxed);
    if (window == 0 || previous == 0) return window == 0 ? previous : window;
    return pick(window, previous);
  }

 private:
  static std::int64_t pick(std::int64_t a, std::int64_t b) {
    return kLeast ? std::min(a, b) : std::max(a, b);
  }
  std::atomic<std::int64_t> window_{0};
  std::atomic<std::int64_t> previous_{0};
};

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
    // The latest that the next read comes: the longest interval lately after the last.
    Clock::time_point latestRead;
  };
  // None while the reads do not tell (fewer than two, or none for 200 ms: no device plays).
  std::optional<Coming> coming(Clock::time_point now, Clock::time_point until) const;

 private:
  std::atomic<std::int64_t> last_{0};  // the last read, in the clock's ticks; 0 before any
  std::int64_t size_ = 0;              // samples taken by the last read (the device's own)
  std::int64_t gap_ = 0;               // before the last read (the device's own)
  std::int64_t readStart_ = 0;         // the last read's first piece (the device's own)
  // Lately: the shortest and the longest interval between two reads, and the most samples that
  // one read took beyond what had played since the read before it.
  Windowed<true> shortest_;
  Windowed<false> longest_;
  Windowed<false> excess_;
  int windowReads_ = 0;  // the device thread's own
};

}  // namespace parlotta::audio
