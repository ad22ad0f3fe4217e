#include "audio/device_pace.h"

#include <algorithm>
#include <chrono>

#include "common/audio_format.h"

namespace parlotta::audio {
namespace {

// Reads that stopped this long ago tell nothing of the next (a paused device).
constexpr std::int64_t kStale = std::chrono::nanoseconds(std::chrono::milliseconds(200)).count();
// The extremes of the reads fade by 1/kFade a read, so that an odd read (a sound server
// filling its whole buffer at the start) is forgotten within a second or so.
constexpr std::int64_t kFade = 16;
// The device's rate is measured over at least this long.
constexpr std::int64_t kRateSpan = std::chrono::nanoseconds(std::chrono::seconds(2)).count();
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
  std::int64_t size = static_cast<std::int64_t>(samples);
  if (last != 0 && now - last < kSameRead) {
    size += size_.load(std::memory_order_relaxed);
  } else if (last != 0) {
    gap_.store(now - last, std::memory_order_relaxed);
    // A new read: what the reads before it took ran over the time since the first timed one.
    if (firstAt_.load(std::memory_order_relaxed) == 0) {
      firstAt_.store(now, std::memory_order_relaxed);
    } else {
      sumBefore_.store(sumSince_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    // The shortest interval lately: it creeps up again a little with each read.
    const std::int64_t interval = now - last;
    const std::int64_t shortest = interval_.load(std::memory_order_relaxed);
    interval_.store(shortest == 0 ? interval : std::min(interval, shortest + shortest / kFade),
                    std::memory_order_relaxed);
  }
  size_.store(size, std::memory_order_relaxed);
  if (firstAt_.load(std::memory_order_relaxed) != 0) {
    sumSince_.store(sumSince_.load(std::memory_order_relaxed) + static_cast<std::int64_t>(samples),
                    std::memory_order_relaxed);
  }
  // How much more the read took than plays in the time before it, at most lately (the first
  // read, the sound server filling its buffer, does not count): it falls again a little with
  // each read.
  if (firstAt_.load(std::memory_order_relaxed) != 0) {
    const std::int64_t made = gap_.load(std::memory_order_relaxed) * sampleRate / 1'000'000'000;
    const std::int64_t deficit = deficit_.load(std::memory_order_relaxed);
    deficit_.store(std::max({size - made, deficit - deficit / kFade, std::int64_t{0}}),
                   std::memory_order_relaxed);
  }
  // The largest read lately, once the reads have an interval (the first is the sound server
  // filling its buffer): it falls again a little with each read.
  if (interval_.load(std::memory_order_relaxed) != 0) {
    const std::int64_t largest = largest_.load(std::memory_order_relaxed);
    largest_.store(std::max(size, largest - largest / kFade), std::memory_order_relaxed);
  }
  last_.store(now, std::memory_order_relaxed);
}

std::optional<DevicePace::Coming> DevicePace::coming(Clock::time_point now,
                                                     Clock::time_point until) const {
  const std::int64_t last = last_.load(std::memory_order_relaxed);
  const std::int64_t interval = interval_.load(std::memory_order_relaxed);
  const std::int64_t largest = largest_.load(std::memory_order_relaxed);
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
  coming.period = Clock::time_point::duration(interval);
  coming.lastRead = pointOf(last);
  coming.largest = static_cast<std::size_t>(largest);
  coming.deficit = static_cast<std::size_t>(deficit_.load(std::memory_order_relaxed));
  // Once the reads span long enough that their unevenness is small against it; within 1 %
  // of the nominal rate (a device is never further off).
  const std::int64_t firstAt = firstAt_.load(std::memory_order_relaxed);
  const std::int64_t sumBefore = sumBefore_.load(std::memory_order_relaxed);
  if (firstAt != 0 && last - firstAt >= kRateSpan && sumBefore > 0) {
    const double rate = double(sumBefore) * 1e9 / double(last - firstAt);
    coming.rate = std::clamp(rate, sampleRate * 0.99, sampleRate * 1.01);
  }
  return coming;
}

}  // namespace parlotta::audio
