#pragma once
// A single-producer single-consumer ring of 16-bit samples without locks: one thread writes,
// one other thread reads, and neither ever waits for the other. The storage is taken once, at
// construction. The positions only grow (64-bit), so full and empty never look alike.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace parlotta {

class SampleRing {
 public:
  // Room for at least `capacity` samples (rounded up to a power of two).
  explicit SampleRing(std::size_t capacity);

  // Producer: appends as many of the samples as there is room for; returns how many.
  std::size_t write(std::span<const std::int16_t> samples);
  // The samples written so far, in all: exact on the producer, a snapshot elsewhere.
  std::uint64_t written() const { return write_.load(std::memory_order_relaxed); }

  // Consumer: copies up to destination.size() of the oldest samples out and removes them.
  std::size_t read(std::span<std::int16_t> destination);
  // Consumer: drops the oldest samples so that at most `keep` remain.
  void keepNewest(std::size_t keep);
  // Consumer: drops every sample written before the producer had written `position` in all.
  void discardBefore(std::uint64_t position);

  // The samples read or dropped by the consumer so far, in all; a snapshot on other threads.
  std::uint64_t consumed() const { return read_.load(std::memory_order_acquire); }

  // Samples waiting; exact on either side's own thread, a snapshot elsewhere.
  std::size_t size() const;
  std::size_t capacity() const { return data_.size(); }

 private:
  std::vector<std::int16_t> data_;
  std::size_t mask_;
  alignas(64) std::atomic<std::uint64_t> write_{0};  // owned by the producer
  alignas(64) std::atomic<std::uint64_t> read_{0};   // owned by the consumer
};

}  // namespace parlotta
