#pragma once
// A voice sender that keeps what the capture path sends, for a test to take from another
// thread; finished() tells that the transmission was ended, skips() how many frames were
// skipped (muted).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

#include "voice/audio_transport.h"

namespace parlotta::audio::test {

class RecordingSender final : public voice::VoiceSender {
 public:
  enum class Taken { item, timeout };

  void send(std::span<const std::int16_t> frame) override {
    {
      std::lock_guard lock(mutex_);
      frames_.emplace_back(frame.begin(), frame.end());
    }
    changed_.notify_all();
  }
  void finish() override {
    {
      std::lock_guard lock(mutex_);
      ++finishes_;
    }
    changed_.notify_all();
  }
  void skip() override {
    std::lock_guard lock(mutex_);
    ++skips_;
  }

  // The oldest frame not taken yet, waiting at most `timeout` for one.
  Taken takeFor(std::chrono::milliseconds timeout, std::optional<voice::Samples>& frame) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !frames_.empty(); })) return Taken::timeout;
    frame = std::move(frames_.front());
    frames_.pop_front();
    return Taken::item;
  }
  bool finished() {
    std::lock_guard lock(mutex_);
    return finishes_ > 0;
  }
  int finishes() {
    std::lock_guard lock(mutex_);
    return finishes_;
  }
  int skips() {
    std::lock_guard lock(mutex_);
    return skips_;
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<voice::Samples> frames_;
  int finishes_ = 0;
  int skips_ = 0;
};

}  // namespace parlotta::audio::test
