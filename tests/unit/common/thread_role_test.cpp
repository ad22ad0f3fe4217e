/*
 * Checks that a thread role belongs to one thread until released, and that a stop request ends a
 * condition variable's wait.
 */
#include "common/thread_role.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/mutex.h"

namespace parlotta {
namespace {

TEST(ThreadRoleDeathTest, AnotherThreadClaimingTheRoleAborts) {
  if (!PARLOTTA_THREAD_ROLES_CHECKED)
    GTEST_SKIP() << "thread roles are checked in debug and sanitizer builds";
  ThreadRole role("capture worker");
  RUN_ON(role);
  RUN_ON(role);  // the holder may claim again
  // The death happens in a child process, so this thread still holds the role afterwards and has
  // to release it below.
  EXPECT_DEATH(std::thread([&] { RUN_ON(role); }).join(),
               "thread role \"capture worker\" used on a thread that does not have it");
  // Once released, the next thread takes it.
  role.release();
  std::thread([&] { RUN_ON(role); }).join();
}

TEST(CondVar, AStopRequestEndsTheWait) {
  Mutex mutex;
  CondVar changed;
  bool ready = false;
  std::stop_source stop;
  std::thread waiter([&] {
    MutexLock lock(mutex);
    EXPECT_FALSE(changed.wait(mutex, stop.get_token(), [&] { return ready; }));
  });
  // Nothing sets ready, so only the stop can end the wait.
  stop.request_stop();
  waiter.join();
}

}  // namespace
}  // namespace parlotta
