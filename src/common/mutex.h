#pragma once
// The project's lock: a std::mutex that clang's thread-safety analysis understands, and that
// counts a violation of the real-time rule when it is taken inside a device callback.

#include <condition_variable>
#include <mutex>

#include "common/realtime.h"
#include "common/thread_annotations.h"

namespace parlotta {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() {
    if (realtime::active()) realtime::noteViolation();
    mutex_.lock();
  }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) {
    if (realtime::active()) realtime::noteViolation();
    return mutex_.try_lock();
  }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace parlotta
