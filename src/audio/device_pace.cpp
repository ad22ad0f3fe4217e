#include "audio/device_pace.h"

#include <algorithm>
#include <chrono>

#include "common/audio_format.h"

namespace parlotta::audio {
namespace {

// Reads that stopped this long ago tell nothing of the next (a paused device).
constexpr std::int64_t kStale = std::chrono::nanoseconds(std::chrono::milliseconds(200)).count();
// What the reads were like lately is kept over this many reads at least, twice as many at most.
constexpr int kWindow = 64;
// Reads closer than this are one read met in pieces.
constexpr std::int64_t kSameRead = std::chrono::nanoseconds(std::chrono::milliseconds(1)).count();
// A read takes at most this much beyond what played before it (PipeWire's largest quantum), so
// that a device thread held up for long never has the playouts make seconds at once.
constexpr std::int64_t kMostExcess = 8192;

std::int64_t ticksOf(Clock::time_point at) { return at.time_since_epoch().count(); }
Clock::time_point pointOf(std::int64_t ticks) {
  return Clock::time_point(Clock::time_point::duration(ticks));
}
// The samples that play in `ticks` of the clock.
std::int64_t playedIn(std::int64_t ticks) {
  return ticks * sampleRate /
         std::chrono::nanoseconds(Clock::time_point::duration(1'000'000'000)).count();
}

}  // namespace

void DevicePace::onRead(Clock::time_point at, std::size_t samples) {
  const std::int64_t now = ticksOf(at);
  const std::int64_t last = last_.load(std::memory_order_relaxed);

  // Of the last read: within a millisecond of its first piece, so that a device that reads
  // in pieces all the time (a short quantum) still makes reads of about a millisecond.
  const bool piece = last != 0 && now - readStart_ < kSameRead;
  if (piece) {
    size_ += static_cast<std::int64_t>(samples);
  } else {
    size_ = static_cast<std::int64_t>(samples);
    gap_ = last != 0 ? now - last : 0;
    readStart_ = now;
  }
  // Once the reads have an interval (the first is the sound server filling its buffer): the
  // interval, and what the read took beyond what had played since the one before.
  if (gap_ != 0) {
    if (!piece && ++windowReads_ > kWindow) {
      shortest_.roll();
      longest_.roll();
      excess_.roll();
      windowReads_ = 1;
    }
    if (!piece) {
      shortest_.note(gap_);
      longest_.note(gap_);
    }
    excess_.note(size_ - playedIn(gap_));
  }
  last_.store(now, std::memory_order_relaxed);
}

std::optional<DevicePace::Coming> DevicePace::coming(Clock::time_point now,
                                                     Clock::time_point until) const {
  const std::int64_t last = last_.load(std::memory_order_relaxed);
  const std::int64_t interval = shortest_.get();
  if (last == 0 || interval <= 0) return std::nullopt;
  if (ticksOf(now) - last > std::max(kStale, 4 * interval)) return std::nullopt;
  // The next read may come as soon as the shortest interval after the last, and take what
  // has played since the last by then, with the excess a read took lately: the speaker's
  // audio must be there for it. A read that is overdue may come any moment. Only one read is
  // made ready: the next wake comes before the one after it.
  const std::int64_t excess = std::min(kMostExcess, excess_.get());
  const bool due = ticksOf(until) - last >= interval;
  Coming coming;
  coming.samples = due ? static_cast<std::size_t>(
                             std::max<std::int64_t>(playedIn(ticksOf(until) - last) + excess, 0))
                       : 0;
  coming.likely = due ? static_cast<std::size_t>(playedIn(interval)) : 0;
  coming.latestRead = pointOf(last + std::max(interval, longest_.get()));
  coming.nextRead = pointOf(last + ((ticksOf(until) - last) / interval + 1) * interval);
  return coming;
}

}  // namespace parlotta::audio
