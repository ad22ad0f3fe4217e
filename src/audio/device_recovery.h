#pragma once
// What the audio stream does about a device that stopped on its own (the sound server went
// away or restarted, the device was removed, its thread met an error it cannot recover from):
// the device is released and the loss told once; then it is reopened on a back-off, a first
// try soon and the pauses doubling up to a bound, until it opens again.
//
// Threads: noteLost on any thread (a backend's); the rest on the stream's worker. One lock,
// held for a few comparisons.

#include <array>
#include <chrono>
#include <optional>

#include "audio/backend/backend.h"
#include "audio/clock.h"
#include "common/error.h"
#include "common/mutex.h"

namespace parlotta::audio {

class DeviceRecovery {
 public:
  using TimePoint = Clock::time_point;
  static constexpr std::chrono::milliseconds kFirstTry{200};
  static constexpr std::chrono::milliseconds kLongestPause{5000};

  // The open device of this kind stopped. True when that is news (the device was open and not
  // known lost): the caller wakes the worker. A device opened by a try that has not told its
  // outcome yet counts too: the try then ends in this loss.
  bool noteLost(backend::DeviceType type, const Error& cause);

  // What falls due by `now` for this kind: a loss to act on (release the device, tell it),
  // after which the kind is away and its first try comes after kFirstTry; or a try to open.
  struct Step {
    std::optional<Error> lost;
    bool tryOpen = false;
  };
  Step due(backend::DeviceType type, TimePoint now);

  // The try's outcome. Opened: the kind is open again, and the result is how long it was
  // away (unless the device stopped already: then it is lost again). Not opened: the next
  // try after twice the last pause (at most kLongestPause).
  std::optional<std::chrono::steady_clock::duration> tried(backend::DeviceType type, bool opened,
                                                           TimePoint now);

  // The device of this kind is away and the viewer chose another: the next try comes at once
  // and the pauses start short again.
  void tryNow(backend::DeviceType type);

  // A device of this kind was opened another way (a device switch): it is open.
  void opened(backend::DeviceType type);

  bool away(backend::DeviceType type);

  // The earliest moment something falls due; TimePoint::min() for a loss not yet acted on,
  // TimePoint::max() for nothing.
  TimePoint next();

 private:
  enum class State { open, lost, away };
  struct Kind {
    State state = State::open;
    std::optional<Error> cause;  // of a loss not yet acted on
    TimePoint since{};           // when the loss was acted on
    TimePoint nextTry{};
    std::chrono::milliseconds pause{kFirstTry};
  };
  static std::size_t index(backend::DeviceType type) {
    return type == backend::DeviceType::capture ? 0 : 1;
  }

  Mutex mutex_;
  std::array<Kind, 2> kinds_ GUARDED_BY(mutex_);
};

}  // namespace parlotta::audio
