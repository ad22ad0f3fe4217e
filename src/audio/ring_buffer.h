#pragma once
// A bounded queue of 16-bit samples between an incoming-voice worker and the playback
// callback. A write that would pass the bound discards the oldest samples, so the queue never
// holds more than `max` samples (the delay it can add is capped too). The storage is taken
// once, at construction: writes and reads only copy, under a lock held just for the copy.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace parlotta::audio {

class RingBuffer {
 public:
  explicit RingBuffer(std::size_t max);

  // Appends the samples; then keeps only the newest `max` of everything queued.
  void write(std::span<const std::int16_t> samples);

  // Copies the oldest min(queued, destination size) samples to the front of destination,
  // removes them and returns their number. The rest of destination is left untouched.
  std::size_t read(std::span<std::int16_t> destination);

  // Discards everything queued.
  void reset();

  std::size_t size() const;

 private:
  // Copies samples into the storage starting at position `at` (taken modulo the bound).
  void copyIn(std::size_t at, std::span<const std::int16_t> samples);

  mutable std::mutex mu_;           // guards head_, size_ and the contents of data_
  std::vector<std::int16_t> data_;  // circular, data_.size() == max
  std::size_t head_ = 0;            // position of the oldest sample
  std::size_t size_ = 0;            // number of queued samples
};

}  // namespace parlotta::audio
