#pragma once
// A wake-up call from one thread to a worker: post() never blocks (an eventfd write, safe on
// an audio device thread); the worker waits for a post, a stop or a time-out.

#include <chrono>
#include <stop_token>

#include "common/fd.h"

namespace parlotta {

class Wakeup {
 public:
  Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Never waits; posts that come before the worker waits are kept (and merged).
  void post();

  enum class Woken { posted, stopped, timeout };
  // Waits for a post (consuming every post so far), the stop, or the time-out (negative:
  // none).
  Woken wait(std::stop_token stop,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

  // For a worker that waits in its own poll: the descriptor turns readable on a post, and
  // clear() consumes every post so far without waiting.
  int fd() const { return fd_.get(); }
  void clear();

 private:
  Fd fd_;
};

}  // namespace parlotta
