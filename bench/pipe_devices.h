#pragma once
// The test's pipe devices driven in real time from a benchmark: a microphone fed 10 ms every
// 10 ms into a PulseAudio pipe source's FIFO, and a speaker that drains a pipe sink's FIFO at
// the real-time rate and keeps what was played with the time each sample was read.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "voice/audio_transport.h"

namespace parlotta::bench {

class MicrophoneFeed {
 public:
  using Source = std::function<voice::Samples()>;
  // The FIFO carries `channels` copies of each sample, interleaved.
  MicrophoneFeed(const std::string& fifo, Source source, int channels = 1)
      : source_(std::move(source)) {
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      std::fprintf(stderr, "open microphone FIFO %s: %s\n", fifo.c_str(), std::strerror(errno));
      std::exit(1);
    }
    // The smallest pipe: what the source has not read yet is at most a page, not the
    // default 64 KiB (0.68 s) that piles up while nobody records.
    if (::fcntl(fd_, F_SETPIPE_SZ, 4096) < 0) {
      std::fprintf(stderr, "shrink microphone FIFO %s: %s\n", fifo.c_str(), std::strerror(errno));
      std::exit(1);
    }
    thread_ = std::jthread([this, channels](std::stop_token stop) {
      auto next = std::chrono::steady_clock::now();
      voice::Samples interleaved;
      while (!stop.stop_requested()) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(10);
        const voice::Samples frame = source_();
        interleaved.clear();
        for (std::int16_t sample : frame) interleaved.insert(interleaved.end(), channels, sample);
        // A full FIFO drops the frame: the source is not reading.
        [[maybe_unused]] ssize_t n = ::write(fd_, interleaved.data(), interleaved.size() * 2);
      }
    });
  }
  ~MicrophoneFeed() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  MicrophoneFeed(const MicrophoneFeed&) = delete;
  MicrophoneFeed& operator=(const MicrophoneFeed&) = delete;

 private:
  Source source_;
  int fd_ = -1;
  std::jthread thread_;
};

class PipeSpeaker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr long kRate = 48000;

  // The FIFO carries `channels` copies of each sample, interleaved; the first is kept.
  explicit PipeSpeaker(const std::string& fifo, int channels = 1)
      : frameBytes_(2 * std::size_t(channels)) {
    fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      std::fprintf(stderr, "open speaker FIFO %s: %s\n", fifo.c_str(), std::strerror(errno));
      std::exit(1);
    }
    // The smallest pipe: the sink runs at most a page ahead of the reader, not the default
    // 64 KiB (0.68 s). What the sink wrote before is dropped first, or the pipe cannot shrink.
    std::vector<char> stale(65536);
    while (::read(fd_, stale.data(), stale.size()) > 0) {
    }
    if (::fcntl(fd_, F_SETPIPE_SZ, 4096) < 0) {
      std::fprintf(stderr, "shrink speaker FIFO %s: %s\n", fifo.c_str(), std::strerror(errno));
      std::exit(1);
    }
    start_ = Clock::now();
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~PipeSpeaker() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  PipeSpeaker(const PipeSpeaker&) = delete;
  PipeSpeaker& operator=(const PipeSpeaker&) = delete;

  // The samples read since the instant, and when the first of them was read.
  std::pair<voice::Samples, Clock::time_point> since(Clock::time_point from) const {
    std::lock_guard lock(mutex_);
    const auto index = std::size_t(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(from - start_).count() * kRate /
               1'000'000));
    if (index >= played_.size()) return {{}, from};
    return {voice::Samples(played_.begin() + long(index), played_.end()), timeOf(index)};
  }
  Clock::time_point timeOf(std::size_t index) const {
    return start_ + std::chrono::microseconds(long(index) * 1'000'000 / kRate);
  }

 private:
  void run(std::stop_token stop) {
    std::vector<char> buffer;
    std::string carry;
    std::size_t taken = 0;
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto elapsed = Clock::now() - start_;
      const std::size_t due =
          std::size_t(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() *
                      kRate / 1'000'000);
      if (due <= taken) continue;
      buffer.resize((due - taken) * frameBytes_);
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n <= 0) continue;
      carry.append(buffer.data(), std::size_t(n));
      const std::size_t whole = carry.size() / frameBytes_;
      std::lock_guard lock(mutex_);
      const std::size_t at = played_.size();
      played_.resize(at + whole);
      for (std::size_t i = 0; i < whole; ++i) {
        std::memcpy(&played_[at + i], carry.data() + i * frameBytes_, 2);
      }
      carry.erase(0, whole * frameBytes_);
      taken = played_.size();
    }
  }

  const std::size_t frameBytes_;
  int fd_ = -1;
  Clock::time_point start_;
  mutable std::mutex mutex_;
  voice::Samples played_;
  std::jthread thread_;
};

}  // namespace parlotta::bench
