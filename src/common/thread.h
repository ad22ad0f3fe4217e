#pragma once
// Ending a worker thread from whichever thread lets go of it last.

#include <thread>

namespace parlotta {

// Stops and joins a worker, unless it is the calling thread itself (which then runs on to its
// end, detached), so that an object may be released by one of its own workers.
inline void stopAndJoin(std::jthread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  thread.request_stop();
  thread.join();
}

}  // namespace parlotta
