/*
 * Each device kind moves through open, lost and away under one mutex. noteLost records the loss,
 * due hands its cause over once and starts the back-off, and tried ends the absence or stretches
 * the pause. next gives the moment up to which a caller can sleep before due has something to
 * return. While a kind is away, a stored cause means that a device stopped during a try still
 * running.
 */
#include "audio/device_recovery.h"

#include <algorithm>

namespace parlotta::audio {

bool DeviceRecovery::noteLost(backend::DeviceType type, const Error& cause) {
  MutexLock lock(mutex_);
  Kind& kind = kinds_[index(type)];
  if (kind.state == State::away) {
    // The device of a try that has not finished yet: the try's outcome turns into this loss.
    kind.cause = cause;
    return false;
  }
  // A repeated report while the kind is lost keeps the first cause.
  if (kind.state != State::open) return false;
  kind.state = State::lost;
  kind.cause = cause;
  return true;
}

DeviceRecovery::Step DeviceRecovery::due(backend::DeviceType type, TimePoint now) {
  MutexLock lock(mutex_);
  Kind& kind = kinds_[index(type)];
  Step step;
  if (kind.state == State::lost) {
    step.lost = std::move(kind.cause);
    // Moving out of an optional leaves it engaged. Without the reset, tried() would take the old
    // cause for a new loss and turn a successful try into one.
    kind.cause.reset();
    kind.state = State::away;
    kind.since = now;
    kind.pause = kFirstTry;
    kind.nextTry = now + kFirstTry;
  } else if (kind.state == State::away && now >= kind.nextTry) {
    // nextTry is not moved here, so due() keeps asking for a try until tried() tells the outcome.
    step.tryOpen = true;
  }
  return step;
}

std::optional<std::chrono::steady_clock::duration> DeviceRecovery::tried(backend::DeviceType type,
                                                                         bool opened,
                                                                         TimePoint now) {
  MutexLock lock(mutex_);
  Kind& kind = kinds_[index(type)];
  if (kind.state != State::away) return std::nullopt;
  if (opened && kind.cause) {
    kind.state = State::lost;  // it stopped at once: acted on at the next due()
    return std::nullopt;
  }
  if (opened) {
    kind.state = State::open;
    return now - kind.since;
  }
  kind.cause.reset();
  // Repeated failures give pauses of 400, 800, 1600 and 3200 ms, then 5000 ms, as 6400 is cut to
  // the bound.
  kind.pause = std::min(kind.pause * 2, kLongestPause);
  kind.nextTry = now + kind.pause;
  return std::nullopt;
}

void DeviceRecovery::tryNow(backend::DeviceType type) {
  MutexLock lock(mutex_);
  Kind& kind = kinds_[index(type)];
  if (kind.state != State::away) return;
  kind.nextTry = TimePoint::min();
  kind.pause = kFirstTry;
}

void DeviceRecovery::opened(backend::DeviceType type) {
  MutexLock lock(mutex_);
  Kind& kind = kinds_[index(type)];
  kind.state = State::open;
  kind.cause.reset();
}

bool DeviceRecovery::away(backend::DeviceType type) {
  MutexLock lock(mutex_);
  // A lost kind counts as away too, even before due() has acted on it.
  return kinds_[index(type)].state != State::open;
}

DeviceRecovery::TimePoint DeviceRecovery::next() {
  MutexLock lock(mutex_);
  TimePoint next = TimePoint::max();
  for (const Kind& kind : kinds_) {
    if (kind.state == State::lost) return TimePoint::min();
    if (kind.state == State::away) next = std::min(next, kind.nextTry);
  }
  return next;
}

}  // namespace parlotta::audio
