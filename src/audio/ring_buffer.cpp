/*
 * A circular queue of samples that drops the oldest to make room for the newest. Everything is
 * expressed through head_ and size_: the next free position is head_ + size_, wrapped at the
 * storage's end.
 */
#include "audio/ring_buffer.h"

#include <algorithm>

namespace parlotta::audio {

RingBuffer::RingBuffer(std::size_t max) : data_(max) {}

void RingBuffer::copyIn(std::size_t at, std::span<const std::int16_t> samples) {
  const std::size_t max = data_.size();
  at %= max;
  const std::size_t first = std::min(samples.size(), max - at);
  std::copy_n(samples.begin(), first, data_.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), data_.begin());
}

void RingBuffer::write(std::span<const std::int16_t> samples) {
  const std::size_t max = data_.size();
  // Also keeps a zero bound away from the modulo operations below. The storage's size never
  // changes, so it is read without the lock.
  if (max == 0 || samples.empty()) return;
  std::lock_guard lock(mu_);
  if (samples.size() >= max) {
    copyIn(0, samples.last(max));
    head_ = 0;
    size_ = max;
    return;
  }
  if (size_ + samples.size() > max) {
    // With a bound of 8, head 0 and 6 queued, writing 4 drops 2: head becomes 2 and size 4. The
    // copy then starts at 6, fills 6 and 7, and wraps to 0 and 1.
    const std::size_t drop = size_ + samples.size() - max;
    head_ = (head_ + drop) % max;
    size_ -= drop;
  }
  copyIn(head_ + size_, samples);
  size_ += samples.size();
}

std::size_t RingBuffer::read(std::span<std::int16_t> destination) {
  std::lock_guard lock(mu_);
  const std::size_t n = std::min(size_, destination.size());
  if (n == 0) return 0;
  const std::size_t max = data_.size();
  const std::size_t first = std::min(n, max - head_);
  const auto start = data_.begin() + static_cast<std::ptrdiff_t>(head_);
  std::copy_n(start, first, destination.begin());
  std::copy_n(data_.begin(), n - first, destination.begin() + static_cast<std::ptrdiff_t>(first));
  head_ = (head_ + n) % max;
  size_ -= n;
  return n;
}

void RingBuffer::reset() {
  std::lock_guard lock(mu_);
  head_ = 0;
  size_ = 0;
}

std::size_t RingBuffer::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

}  // namespace parlotta::audio
