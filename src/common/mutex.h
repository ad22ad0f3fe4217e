#pragma once
// The project's lock: a std::mutex that clang's thread-safety analysis understands, and that
// counts a violation of the real-time rule when it is taken inside a device callback; and the
// condition variable that waits on it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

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

// Waits on a Mutex that the caller holds: the mutex is released during the wait and held again
// when it returns. Waits may wake spuriously: callers loop on their condition, which the
// analysis then sees read under the lock. The waits that also end on a stop request take the
// condition as a predicate; give the lambda REQUIRES(mutex) so that the analysis checks it.
//
//   MutexLock lock(mutex_);
//   while (!ready_) changed_.wait(mutex_);
//   changed_.wait(mutex_, stop, [this]() REQUIRES(mutex_) { return ready_; });
class CondVar {
 public:
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

  void wait(Mutex& mutex) REQUIRES(mutex) { cv_.wait(mutex); }
  // False when the deadline passed.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    return cv_.wait_until(mutex, deadline) == std::cv_status::no_timeout;
  }
  // Until the condition holds or a stop is requested; the condition's last value.
  template <class Condition>
  bool wait(Mutex& mutex, std::stop_token stop, Condition condition) REQUIRES(mutex) {
    return cv_.wait(mutex, std::move(stop), std::move(condition));
  }
  // The same, also ending at the deadline.
  template <class Clock, class Duration, class Condition>
  bool waitUntil(Mutex& mutex, std::stop_token stop,
                 const std::chrono::time_point<Clock, Duration>& deadline, Condition condition)
      REQUIRES(mutex) {
    return cv_.wait_until(mutex, std::move(stop), deadline, std::move(condition));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace parlotta
