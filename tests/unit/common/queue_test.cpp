/*
 * Checks two blocking queues between threads. BoundedQueue keeps values up to a fixed capacity and
 * refuses more, while a put on HandOffQueue succeeds only when a consumer takes the value. A stop
 * request ends a blocked pop or put, and close() ends the hand-off for both sides.
 */
#include "common/queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace parlotta {
namespace {

TEST(BoundedQueue, RefusesWhenFullAndDrainsInOrder) {
  BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.tryPush(1));
  EXPECT_TRUE(queue.tryPush(2));
  EXPECT_FALSE(queue.tryPush(3));
  std::stop_source stop;
  EXPECT_EQ(queue.pop(stop.get_token()), 1);
  EXPECT_EQ(queue.pop(stop.get_token()), 2);
}

TEST(BoundedQueue, StopEndsAWait) {
  BoundedQueue<int> queue(2);
  std::stop_source stop;
  // The stop may come before or during the wait; either way pop must return empty, or joining this
  // thread would hang.
  std::jthread waiter([&] { EXPECT_FALSE(queue.pop(stop.get_token())); });
  stop.request_stop();
}

TEST(HandOffQueue, PutReturnsOnceTaken) {
  HandOffQueue<int> queue;
  std::jthread consumer([&] {
    for (int expected = 0; expected < 100; ++expected) EXPECT_EQ(queue.take(), expected);
  });
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(queue.put(i));
}

TEST(HandOffQueue, CloseAndStopReleaseBothSides) {
  HandOffQueue<int> queue;
  std::stop_source stop;
  std::jthread producer([&] { EXPECT_FALSE(queue.put(1, stop.get_token())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  producer.join();

  std::jthread consumer([&] { EXPECT_FALSE(queue.take()); });
  queue.close();
  consumer.join();
  EXPECT_FALSE(queue.put(2));
}

TEST(HandOffQueue, TakeForTimesOut) {
  HandOffQueue<int> queue;
  std::optional<int> out;
  // A timeout leaves the queue usable, so it is told apart from closed.
  EXPECT_EQ(queue.takeFor(std::chrono::milliseconds(5), out), HandOffQueue<int>::Taken::timeout);
  queue.close();
  EXPECT_EQ(queue.takeFor(std::chrono::milliseconds(5), out), HandOffQueue<int>::Taken::closed);
}

}  // namespace
}  // namespace parlotta
