#include "audio/device_pace.h"

#include <algorithm>
#include <chrono>

#include "common/audio_format.h"

namespace parlotta::audio {
namespace {

// Reads that stopped this long ago tell nothing of the next (a paused device).
constexpr std::int64_t kStale = std::chrono::nanoseconds(std::chrono::milliseconds(200)).count();
// The shortest interval between reads grows by 1/kFade a read, so that an odd one is
// forgotten within a second or so.
constexpr std::int64_t kFade = 16;
// The largest read is kept over this many reads at least, twice as many at most.
constexpr int kWindow = 32;
// Reads closer than this are one read met in pieces.
constexpr std::int64_t kSameRead = std::chrono::nanoseconds(std::chrono::milliseconds(1)).count();

std::int64_t ticksOf(Clock::time_point at) { return at.time_since_epoch().count(); }
Clock::time_point pointOf(std::int64_t ticks) {
  return Clock::time_point(Clock::time_point::duration(ticks));
}

}  // namespace

void DevicePace::onRead(Clock::time_point at, std::size_t samples) {
  const std::int64_t now = ticksOf(at);
  const std::int64_t last = last_.load(std::memory_order_relaxed);
  const bool piece = last != 0 && now - last < kSameRead;  // of the last read
  std::int64_t size = static_cast<std::int64_t>(samples);
  if (piece) {
    size += size_.load(std::memory_order_relaxed);
  } else if (last != 0) {
    // The shortest interval lately: it creeps up again a little with each read.
    const std::int64_t interval = now - last;
    const std::int64_t shortest = interval_.load(std::memory_order_relaxed);
    interval_.store(shortest == 0 ? interval : std::min(interval, shortest + shortest / kFade),
                    std::memory_order_relaxed);
  }
  size_.store(size, std::memory_order_relaxed);
  // The largest read lately, once the reads have an interval (the first is the sound server
  // filling its buffer): the largest of this window of reads and the one before, so that a
  // pattern of uneven reads keeps its largest and a read that was odd is forgotten.
  if (interval_.load(std::memory_order_relaxed) != 0) {
    if (!piece && ++windowReads_ > kWindow) {
      previousLargest_.store(windowLargest_.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
      windowLargest_.store(0, std::memory_order_relaxed);
      windowReads_ = 1;
    }
    windowLargest_.store(std::max(size, windowLargest_.load(std::memory_order_relaxed)),
                         std::memory_order_relaxed);
  }
  last_.store(now, std::memory_order_relaxed);
}

std::optional<DevicePace::Coming> DevicePace::coming(Clock::time_point now,
                                                     Clock::time_point until) const {
  const std::int64_t last = last_.load(std::memory_order_relaxed);
  const std::int64_t interval = interval_.load(std::memory_order_relaxed);
  const std::int64_t largest = std::max(windowLargest_.load(std::memory_order_relaxed),
                                        previousLargest_.load(std::memory_order_relaxed));
  if (last == 0 || interval <= 0 || largest <= 0) return std::nullopt;
  if (ticksOf(now) - last > std::max(kStale, 4 * interval)) return std::nullopt;
  // The next read may come as soon as the shortest interval after the last, and take as much
  // as the largest read lately: the speaker's audio must be there for it. A read that is
  // overdue may come any moment. Only one read is made ready: the next wake comes before the
  // one after it.
  const bool due = ticksOf(until) - last >= interval;
  Coming coming;
  coming.samples = due ? static_cast<std::size_t>(largest) : 0;
  coming.nextRead = pointOf(last + ((ticksOf(until) - last) / interval + 1) * interval);
  coming.largest = static_cast<std::size_t>(largest);
  return coming;
}

}  // namespace parlotta::audio
