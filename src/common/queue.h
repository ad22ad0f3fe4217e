#pragma once
// Queues between threads. Every wait can be ended by closing the queue or by a stop token.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/mutex.h"

namespace parlotta {

// A bounded queue whose producer never waits: an offer to a full queue is refused.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed; the item is then dropped.
  bool tryPush(T item) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notifyOne();
    return true;
  }

  // Waits for an item. Empty when the queue is closed or the stop is requested.
  std::optional<T> pop(std::stop_token stop) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!ready_.wait(mutex_, stop,
                     [this]() REQUIRES(mutex_) { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void close() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      closed_ = true;
    }
    ready_.notifyAll();
  }

 private:
  Mutex mutex_;
  CondVar ready_;
  std::deque<T> items_ GUARDED_BY(mutex_);
  const std::size_t capacity_;
  bool closed_ GUARDED_BY(mutex_) = false;
};

// A queue without room of its own: put() returns only once the consumer has taken the item,
// the queue was closed, or the producer's stop was requested.
template <class T>
class HandOffQueue {
 public:
  enum class Taken { item, timeout, closed };

  // True when the consumer took the item.
  bool put(T item, std::stop_token stop = {}) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!changed_.wait(mutex_, stop, [this]() REQUIRES(mutex_) { return closed_ || !slot_; })) {
      return false;
    }
    if (closed_) return false;
    slot_ = std::move(item);
    const std::uint64_t ticket = ++putCount_;
    changed_.notifyAll();
    if (!changed_.wait(mutex_, stop, [this, ticket]() REQUIRES(mutex_) {
          return closed_ || takenCount_ >= ticket;
        })) {
      if (takenCount_ < ticket) slot_.reset();
      changed_.notifyAll();
      return takenCount_ >= ticket;
    }
    if (takenCount_ >= ticket) return true;
    slot_.reset();
    return false;
  }

  // Waits for the next item; empty once the queue is closed (or on stop).
  std::optional<T> take(std::stop_token stop = {}) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!changed_.wait(mutex_, stop, [this]() REQUIRES(mutex_) { return closed_ || slot_; })) {
      return std::nullopt;
    }
    return takeLocked();
  }

  // As take(), but gives up after the timeout.
  Taken takeFor(std::chrono::nanoseconds timeout, std::optional<T>& out) EXCLUDES(mutex_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    while (!closed_ && !slot_) {
      if (!changed_.waitUntil(mutex_, deadline) && !closed_ && !slot_) return Taken::timeout;
    }
    out = takeLocked();
    return out ? Taken::item : Taken::closed;
  }

  // Ends every wait; later puts fail and takes return empty.
  void close() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      closed_ = true;
    }
    changed_.notifyAll();
  }

  bool closed() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return closed_;
  }

 private:
  std::optional<T> takeLocked() REQUIRES(mutex_) {
    if (!slot_) return std::nullopt;
    std::optional<T> item = std::move(slot_);
    slot_.reset();
    ++takenCount_;
    changed_.notifyAll();
    return item;
  }

  mutable Mutex mutex_;
  CondVar changed_;
  std::optional<T> slot_ GUARDED_BY(mutex_);
  std::uint64_t putCount_ GUARDED_BY(mutex_) = 0;
  std::uint64_t takenCount_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace parlotta
