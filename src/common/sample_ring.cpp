/*
 * Each side loads its own position relaxed and the other's with acquire, and moves its own with a
 * release store. Both positions are running totals, masked only to index the storage, so their
 * difference is the number of samples waiting.
 */
#include "common/sample_ring.h"

#include <algorithm>
#include <bit>

namespace parlotta {

// A power-of-two size lets a mask stand in for the modulo: a request for 1000 gives 1024 slots and
// mask 1023.
SampleRing::SampleRing(std::size_t capacity)
    : data_(std::bit_ceil(std::max<std::size_t>(capacity, 2))), mask_(data_.size() - 1) {}

std::size_t SampleRing::write(std::span<const std::int16_t> samples) {
  const std::uint64_t at = write_.load(std::memory_order_relaxed);
  const std::uint64_t oldest = read_.load(std::memory_order_acquire);
  const std::size_t room = data_.size() - static_cast<std::size_t>(at - oldest);
  const std::size_t count = std::min(room, samples.size());
  const std::size_t start = static_cast<std::size_t>(at) & mask_;
  // The run may cross the end of the storage: with 1024 slots, start 1020 and count 10, 4 samples
  // go to the end and 6 to the front.
  const std::size_t first = std::min(count, data_.size() - start);
  std::copy_n(samples.begin(), first, data_.begin() + static_cast<std::ptrdiff_t>(start));
  std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), count - first, data_.begin());
  write_.store(at + count, std::memory_order_release);
  return count;
}

std::size_t SampleRing::read(std::span<std::int16_t> destination) {
  const std::uint64_t at = read_.load(std::memory_order_relaxed);
  const std::uint64_t end = write_.load(std::memory_order_acquire);
  const std::size_t count = std::min(static_cast<std::size_t>(end - at), destination.size());
  const std::size_t start = static_cast<std::size_t>(at) & mask_;
  const std::size_t first = std::min(count, data_.size() - start);
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(start), first, destination.begin());
  std::copy_n(data_.begin(), count - first,
              destination.begin() + static_cast<std::ptrdiff_t>(first));
  // Stored after the copies, since the producer may overwrite these slots as soon as it sees the
  // new position.
  read_.store(at + count, std::memory_order_release);
  return count;
}

void SampleRing::keepNewest(std::size_t keep) {
  const std::uint64_t at = read_.load(std::memory_order_relaxed);
  const std::uint64_t end = write_.load(std::memory_order_acquire);
  if (end - at > keep) read_.store(end - keep, std::memory_order_release);
}

void SampleRing::discardBefore(std::uint64_t position) {
  const std::uint64_t at = read_.load(std::memory_order_relaxed);
  const std::uint64_t end = write_.load(std::memory_order_acquire);
  // A position not yet written is cut to the end, and one already passed changes nothing, so
  // reading never moves back.
  const std::uint64_t to = std::min(position, end);
  if (to > at) read_.store(to, std::memory_order_release);
}

std::size_t SampleRing::size() const {
  const std::uint64_t end = write_.load(std::memory_order_acquire);
  const std::uint64_t at = read_.load(std::memory_order_acquire);
  // On a third thread, the read position may have passed the earlier loaded `end`; the unsigned
  // difference would then be huge.
  return end > at ? static_cast<std::size_t>(end - at) : 0;
}

}  // namespace parlotta
