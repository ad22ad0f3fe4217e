#pragma once
// The monotonic clock that the voice-activity evaluations and the level log read. The running
// paths use the steady clock; a test hands in a clock it moves by hand.

#include <chrono>

namespace parlotta::audio {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

// The process's steady clock; lives for the whole process.
const Clock& steadyClock();

}  // namespace parlotta::audio
