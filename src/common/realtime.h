#pragma once
// The real-time rule of the audio device threads: while a device callback runs, nothing may
// allocate, take a lock another thread can hold, or block. The callbacks mark their extent
// with a RealtimeScope; the project's Mutex, and a test's checking allocator, report a
// violation when they are used inside one.

#include <atomic>
#include <cstdint>

namespace parlotta::realtime {

// Whether the calling thread is inside a device callback now.
bool active();

// Counts a forbidden call made inside a device callback (a lock, an allocation).
void noteViolation();
// The number of violations counted since the process started.
std::uint64_t violations();

class RealtimeScope {
 public:
  RealtimeScope();
  ~RealtimeScope();
  RealtimeScope(const RealtimeScope&) = delete;
  RealtimeScope& operator=(const RealtimeScope&) = delete;

 private:
  bool outer_;
};

}  // namespace parlotta::realtime
