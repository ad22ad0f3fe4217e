#include "audio/device_pace.h"

#include <algorithm>
#include <chrono>

namespace parlotta::audio {
namespace {

// Reads that stopped this many intervals ago tell nothing of the next (a paused device).
constexpr std::int64_t kStaleIntervals = 4;
// Reads counted ahead at most: an overdue read, and one that may follow it quickly.
constexpr std::int64_t kMostReadsAhead = 2;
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
    // The shortest interval lately: it creeps up again by 1/64 a read.
    const std::int64_t interval = now - last;
    const std::int64_t shortest = interval_.load(std::memory_order_relaxed);
    interval_.store(shortest == 0 ? interval : std::min(interval, shortest + shortest / 64),
                    std::memory_order_relaxed);
  }
  size_.store(size, std::memory_order_relaxed);
  // The largest read lately: it falls again by 1/64 a read.
  const std::int64_t largest = largest_.load(std::memory_order_relaxed);
  largest_.store(std::max(size, largest - largest / 64), std::memory_order_relaxed);
  last_.store(now, std::memory_order_relaxed);
}

std::optional<DevicePace::Coming> DevicePace::coming(Clock::time_point now,
                                                     Clock::time_point until) const {
  const std::int64_t last = last_.load(std::memory_order_relaxed);
  const std::int64_t interval = interval_.load(std::memory_order_relaxed);
  const std::int64_t largest = largest_.load(std::memory_order_relaxed);
  if (last == 0 || interval <= 0 || largest <= 0) return std::nullopt;
  if (ticksOf(now) - last > kStaleIntervals * interval) return std::nullopt;
  // The next read may come as soon as the shortest interval after the last, and take as much
  // as the largest read lately: the speaker's audio must be there for it. A read that is
  // overdue may come any moment, and another may follow it quickly.
  const std::int64_t reads =
      std::clamp<std::int64_t>((ticksOf(until) - last) / interval, 0, kMostReadsAhead);
  Coming coming;
  coming.samples = static_cast<std::size_t>(reads * largest);
  coming.nextRead = pointOf(last + ((ticksOf(until) - last) / interval + 1) * interval);
  coming.period = Clock::time_point::duration(interval);
  return coming;
}

}  // namespace parlotta::audio
