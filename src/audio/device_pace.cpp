#include "audio/device_pace.h"

#include <algorithm>

namespace parlotta::audio {
namespace {

// Reads that stopped this many intervals ago tell nothing of the next (a paused device).
constexpr std::int64_t kStaleIntervals = 4;

std::int64_t ticksOf(Clock::time_point at) { return at.time_since_epoch().count(); }

}  // namespace

void DevicePace::onRead(Clock::time_point at, std::size_t samples) {
  const std::int64_t now = ticksOf(at);
  const std::int64_t last = last_.load(std::memory_order_relaxed);
  if (last != 0 && now > last) interval_.store(now - last, std::memory_order_relaxed);
  size_.store(static_cast<std::int64_t>(samples), std::memory_order_relaxed);
  last_.store(now, std::memory_order_relaxed);
}

std::optional<Clock::time_point> DevicePace::nextNeed(std::size_t queued,
                                                      Clock::time_point now) const {
  const std::int64_t last = last_.load(std::memory_order_relaxed);
  const std::int64_t interval = interval_.load(std::memory_order_relaxed);
  const std::int64_t size = size_.load(std::memory_order_relaxed);
  if (last == 0 || interval <= 0 || size <= 0) return std::nullopt;
  const std::int64_t at = ticksOf(now);
  if (at - last > kStaleIntervals * interval) return std::nullopt;
  // The reads that what is queued covers, after the one due next.
  const std::int64_t covered = static_cast<std::int64_t>(queued) / size;
  // A read that is overdue may come any moment.
  const std::int64_t need = std::max(last + interval * (1 + covered), at);
  return Clock::time_point(Clock::time_point::duration(need));
}

}  // namespace parlotta::audio
