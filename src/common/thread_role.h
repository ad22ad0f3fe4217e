#pragma once
// Thread confinement, checked: a ThreadRole names the one thread that may touch some state
// (the receive loop, the capture worker, a device callback, the viewer reader). Fields confined
// to it are GUARDED_BY the role and functions that run on it REQUIRE it, so clang's analysis
// checks every access; the thread itself claims the role with RUN_ON at its entry, which in
// checking builds (debug and sanitizer builds) binds the role to the first thread that claims
// it and aborts when another thread does.
//
//   ThreadRole receiveLoop_{"receive loop"};
//   int pending_ GUARDED_BY(receiveLoop_);
//   void Client::receiveLoop() { RUN_ON(receiveLoop_); ... }

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/thread_annotations.h"

#if !defined(NDEBUG) || defined(PARLOTTA_CHECK_THREADS)
#define PARLOTTA_THREAD_ROLES_CHECKED 1
#else
#define PARLOTTA_THREAD_ROLES_CHECKED 0
#endif

namespace parlotta {

class CAPABILITY("thread role") ThreadRole {
 public:
  explicit constexpr ThreadRole(const char* name) : name_(name) {}
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;

  // The calling thread takes the role when no thread has it yet; in checking builds, a call
  // from any other thread than the one that has it aborts with the role's name.
  void claim() const ASSERT_CAPABILITY(this) {
#if PARLOTTA_THREAD_ROLES_CHECKED
    const auto self = std::this_thread::get_id();
    auto holder = holder_.load(std::memory_order_acquire);
    if (holder == std::thread::id() &&
        holder_.compare_exchange_strong(holder, self, std::memory_order_acq_rel)) {
      return;
    }
    if (holder != self) {
      std::fprintf(stderr, "thread role \"%s\" used on a thread that does not have it\n", name_);
      std::abort();
    }
#endif
  }

  // The role's thread has ended or handed over: the next thread to claim it takes it.
  void release() const {
#if PARLOTTA_THREAD_ROLES_CHECKED
    holder_.store(std::thread::id(), std::memory_order_release);
#endif
  }

  const char* name() const { return name_; }

 private:
  const char* name_;
#if PARLOTTA_THREAD_ROLES_CHECKED
  mutable std::atomic<std::thread::id> holder_{};
#endif
};

}  // namespace parlotta

// At the top of a function that runs on the role's thread: checks it, and lets the analysis
// see the role held for the rest of the scope.
#define RUN_ON(role) (role).claim()
