#pragma once
// The playback mix: one voice per remote speaker, each a bounded lock-free queue of mono
// samples with a gain for each ear, summed into the playback device's stereo output with
// saturation to the 16-bit range; a voice that runs short adds silence. Two people talking at
// once are heard at once, each at their own pace and from their own side. When a voice's gains
// change, the callback moves to them across its next read, so that a speaker who moves is
// heard without a click.
//
// Threads: each voice has one writer (the thread that handles incoming voice); the playback
// callback is the one reader of them all. The callback finds the voices through a list that is
// never changed once published: an edit publishes a new list with one atomic swap, and old
// lists (and the voices only they still hold) are freed by later edits on other threads, once
// the callback no longer reads them. The callback takes no lock, allocates nothing and never
// waits.
//
// Memory is bounded whatever the voice server does: a retired voice leaves the mix once it has
// played out, or once nothing has read it for unreadBound (no device playing), and at most
// retiredBound retired voices stay in it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/clock.h"
#include "audio/spatial.h"
#include "common/audio_format.h"
#include "common/mutex.h"
#include "common/sample_ring.h"
#include "common/thread_role.h"

namespace parlotta::audio {

class Mixer {
 public:
  // One second of audio per speaker: older samples are discarded.
  static constexpr std::size_t kQueueBound = samplesIn(std::chrono::seconds(1));
  // A retired voice that nothing has read for this long leaves the mix with what it holds.
  static constexpr Clock::time_point::duration unreadBound = std::chrono::seconds(1);
  // Retired voices kept to play out; beyond it, the ones retired first leave the mix.
  static constexpr std::size_t retiredBound = 64;

  // One speaker's samples on their way to the playback callback.
  class Voice {
   public:
    explicit Voice(std::size_t bound);
    // The writer's side: appends samples; the playback callback keeps only the newest `bound`.
    void write(std::span<const std::int16_t> samples);
    // Samples waiting to be played (a snapshot).
    std::size_t queued() const;
    // The writer's side: the voice's gains in each ear from now on (centred at first).
    void setGains(EarGains gains);
    EarGains gains() const;

   private:
    friend class Mixer;
    // The callback's side: the next samples, after the discards asked for.
    std::size_t read(std::span<std::int16_t> destination);

    const std::size_t bound_;
    SampleRing ring_;
    std::atomic<std::uint64_t> discardBefore_{0};  // set by reset(), applied by the callback
    std::atomic<std::uint64_t> gains_;             // both ears' float bits, left high
    // The callback's own: the gains its last mixed sample had, once it mixed one.
    std::optional<EarGains> mixedGains_;
    // Guarded by the mixer's edit lock: whether and when (in retire order) the voice was
    // retired, and how far the callback had read it when a tidy last saw it move.
    bool retired_ = false;
    std::uint64_t retiredOrder_ = 0;
    std::uint64_t lastConsumed_ = 0;
    std::optional<Clock::time_point> lastReadSeen_;
  };

  explicit Mixer(std::size_t queueBound = kQueueBound);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // A new empty voice, mixed from now on.
  std::shared_ptr<Voice> addVoice() EXCLUDES(editMutex_);

  // The voice's speaker is gone: what it still holds is played, then a later tidy() takes it
  // out of the mix.
  void retire(const std::shared_ptr<Voice>& voice) EXCLUDES(editMutex_);

  // Takes out of the mix the retired voices that have played out, that nothing has read for
  // unreadBound up to `now`, and the first retired beyond retiredBound; frees the lists the
  // callback no longer reads. Never called on the audio thread.
  void tidy(Clock::time_point now) EXCLUDES(editMutex_);

  // The playback callback: fills the whole output (16-bit little-endian stereo, interleaved,
  // left first) with the sum of every voice's next samples at its gains. Never waits, never
  // allocates. One thread at a time: the device's, until it is closed.
  void mixInto(std::span<std::byte> output);
  // The playback device is closed: its callback runs no more, and the next device's callback,
  // on a thread of its own, may mix.
  void onDeviceClosed() { callback_.release(); }

  // Empties every voice (render device switch, teardown); the callback drops what was queued
  // up to now.
  void reset() EXCLUDES(editMutex_);

  // Voices in the mix, retired ones that still hold samples included.
  std::size_t voiceCount() EXCLUDES(editMutex_);

 private:
  struct List {
    std::vector<std::shared_ptr<Voice>> voices;
  };

  // Publishes a new list and frees the old ones that the callback cannot be reading.
  void publish(std::vector<std::shared_ptr<Voice>> voices) REQUIRES(editMutex_);
  void freeUnreadLists() REQUIRES(editMutex_);
  // Whether a tidy at `now` takes the voice out of the mix; notes how far it has been read.
  bool leaves(Voice& voice, Clock::time_point now, std::uint64_t firstKept) REQUIRES(editMutex_);

  // Adds the voice's next `count` samples at its gains into the chunk's sums.
  void mixVoice(Voice& voice, std::size_t count) REQUIRES(callback_);

  static constexpr std::size_t kChunk = 4096;  // frames mixed per pass

  const std::size_t queueBound_;
  Mutex editMutex_;  // serialises the edits of the list; the callback never takes it
  std::vector<std::unique_ptr<List>> lists_ GUARDED_BY(editMutex_);  // the last one is current
  std::size_t retiredCount_ GUARDED_BY(editMutex_) = 0;
  std::uint64_t retiredSoFar_ GUARDED_BY(editMutex_) = 0;
  std::atomic<List*> current_{nullptr};
  std::atomic<List*> reading_{nullptr};  // the list the callback reads now, if any

  // The playback callback's own scratch space.
  ThreadRole callback_{"playback device callback"};
  std::vector<std::int16_t> voiceSamples_ GUARDED_BY(callback_);
  std::vector<float> sum_ GUARDED_BY(callback_);  // of a chunk: left and right interleaved
};

}  // namespace parlotta::audio
