#pragma once
// One speaker's voice packets between their arrival and their playout, over speexdsp's
// adaptive jitter buffer: packets are played in the order of their place in the talk spurt,
// whatever order they came in; a packet whose audio has been played already is dropped; a
// missing one is reported so that the playout can conceal it. The playout delay follows the
// measured jitter: when packets come later than their turn, the buffer asks at once for an
// insertion (the delay grows); once packets have come early for long enough, it skips audio
// (the delay shrinks slowly). Positions count samples (48 kHz) from the talk spurt's start.

#include <speex/speex_jitter.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "audio/clock.h"
#include "common/audio_format.h"

namespace parlotta::audio {

class JitterBuffer {
 public:
  // One step of the playout, 10 ms: the unit in which the delay changes and audio is concealed.
  static constexpr int kFrame = frameSamples;

  struct Packet {
    std::vector<std::uint8_t> opus;
    int samples = 0;    // what it decodes to
    bool last = false;  // ends the talk spurt
    Clock::time_point arrival;
  };

  // What the playout does next.
  struct Step {
    enum class Kind { packet, missing, insertion };
    Kind kind = Kind::missing;
    // Missing and insertion: the samples to conceal. Packet: the samples at its start that
    // are already past (rare: only after the delay shrank into it).
    int samples = 0;
    // Where the step's audio starts in the talk spurt: the packet's start, else the playout
    // position.
    std::int64_t position = 0;
    Packet packet;
  };

  JitterBuffer();
  ~JitterBuffer();
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  // Puts a packet that starts `position` samples into the talk spurt. False when it came too
  // late (its audio is past) or twice; a late packet still counts towards the delay.
  bool put(std::int64_t position, Packet packet);

  // The next step from the playout position, which it advances.
  Step next();

  // The packet that starts at the position, if it is here.
  const Packet* find(std::int64_t position) const;
  // The playout position: the audio before it has been played, concealed or skipped.
  std::int64_t position() const;
  // Packets waiting to be played.
  std::size_t size() const { return packets_.size(); }
  bool empty() const { return packets_.empty(); }

  // Packets that were here when the delay shrank past them, in order: the playout still plays
  // them and takes as much audio out where it is quiet. Taken once.
  std::vector<Packet> takePassed();

  // Forgets every packet and the measured jitter: a new talk spurt starts afresh.
  void reset();

 private:
  struct Destroy {
    void operator()(::JitterBuffer* buffer) const { jitter_buffer_destroy(buffer); }
  };
  void forgetPlayed();

  std::unique_ptr<::JitterBuffer, Destroy> buffer_;
  std::map<std::int64_t, Packet> packets_;  // by position; speexdsp keeps only their timing
  bool started_ = false;                    // the position follows the packets
  int missedInARow_ = 0;
  std::vector<Packet> passed_;
};

}  // namespace parlotta::audio
