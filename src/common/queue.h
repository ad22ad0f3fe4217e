#pragma once
// Queues between threads. Every wait can be ended by closing the queue or by a stop token.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace parlotta {

// A bounded queue whose producer never waits: an offer to a full queue is refused.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed; the item is then dropped.
  bool tryPush(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  // Waits for an item. Empty when the queue is closed or the stop is requested.
  std::optional<T> pop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

// A queue without room of its own: put() returns only once the consumer has taken the item,
// the queue was closed, or the producer's stop was requested.
template <class T>
class HandOffQueue {
 public:
  enum class Taken { item, timeout, closed };

  // True when the consumer took the item.
  bool put(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return closed_ || !slot_; })) return false;
    if (closed_) return false;
    slot_ = std::move(item);
    const std::uint64_t ticket = ++putCount_;
    changed_.notify_all();
    if (!changed_.wait(lock, stop, [&] { return closed_ || takenCount_ >= ticket; })) {
      if (takenCount_ < ticket) slot_.reset();
      changed_.notify_all();
      return takenCount_ >= ticket;
    }
    if (takenCount_ >= ticket) return true;
    slot_.reset();
    return false;
  }

  // Waits for the next item; empty once the queue is closed (or on stop).
  std::optional<T> take(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return closed_ || slot_; })) return std::nullopt;
    return takeLocked();
  }

  // As take(), but gives up after the timeout.
  Taken takeFor(std::chrono::nanoseconds timeout, std::optional<T>& out) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return closed_ || slot_; })) return Taken::timeout;
    out = takeLocked();
    return out ? Taken::item : Taken::closed;
  }

  // Ends every wait; later puts fail and takes return empty.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::optional<T> takeLocked() {
    if (!slot_) return std::nullopt;
    std::optional<T> item = std::move(slot_);
    slot_.reset();
    ++takenCount_;
    changed_.notify_all();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<T> slot_;
  std::uint64_t putCount_ = 0;
  std::uint64_t takenCount_ = 0;
  bool closed_ = false;
};

}  // namespace parlotta
