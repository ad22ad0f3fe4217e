#pragma once
// The playback mix: one bounded queue per remote user's incoming stream, summed into the
// playback device's output with saturation to the 16-bit range; a queue that runs short adds
// silence. Two people talking at once are heard at once, each at their own pace.
//
// Threads: incoming-voice workers write their own queue (the queue's lock only); the
// playback callback reads every queue. The list of queues has its own short lock: the
// callback holds it while it reads the queues of one period (each queue's lock only for its
// copy), and the other threads hold it only to add or remove a list entry, so the callback
// never waits for more than such an edit. Queues are freed outside that lock and never by
// the callback.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/ring_buffer.h"

namespace parlotta::audio {

class Mixer {
 public:
  // One second of audio per user.
  static constexpr std::size_t kQueueBound = 48000;

  explicit Mixer(std::size_t queueBound = kQueueBound);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // A new empty queue, mixed from now on.
  std::shared_ptr<RingBuffer> addQueue();

  // The queue's stream has ended: what it still holds is played, then it leaves the mix.
  void retire(const std::shared_ptr<RingBuffer>& queue);

  // The playback callback: fills the whole output (16-bit little-endian mono) with the sum of
  // every queue's next samples. Allocates only when asked for more samples than ever before.
  void mixInto(std::span<std::byte> output);

  // Empties every queue (render device switch, teardown).
  void reset();

  // Queues in the mix, retired ones that still hold samples included.
  std::size_t queueCount();

 private:
  struct Member {
    std::shared_ptr<RingBuffer> queue;
    bool retired = false;
  };

  // Moves the retired members that have run empty out of the list; the caller lets them go
  // after releasing the lock.
  std::vector<Member> takeDrainedLocked();

  const std::size_t queueBound_;
  std::mutex membersMu_;  // guards members_
  std::vector<Member> members_;

  // The playback callback's own scratch space.
  std::vector<std::int16_t> userSamples_;
  std::vector<std::int32_t> sum_;
};

}  // namespace parlotta::audio
