#pragma once
// One remote speaker's playout: its packets ordered by a jitter buffer, each decoded when its
// turn comes, missing audio concealed (from the next packet's in-band FEC when it carries
// one, else by Opus's packet-loss concealment), and the audio handed to the speaker's
// incoming voice just before the playback callback needs it. Runs on the thread that handles
// incoming voice; never waits.
//
// The playback callback takes samples at a steady pace. The playout keeps the speaker's queue
// in the mix holding what the callback's next call will take: a packet that comes in time is
// played as soon as the queue runs short, as if there were no buffer; a missing one is waited
// for until just before that call, then concealed.
//
// Without a playback callback (no device open) the packets are played as they come.
//
// Talk spurts: the first packet of a spurt is played at once. A spurt ends with its
// end-of-transmission packet, or when nothing came for kConcealLimit frames; the next packet
// starts a new one afresh (jitter buffer and decoder), as does a packet whose sequence number
// jumps far back (the sender restarted its count) or far ahead.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/clock.h"
#include "audio/incoming_voice.h"
#include "audio/jitter_buffer.h"
#include "audio/mixer.h"
#include "voice/opus_codec.h"

namespace parlotta::audio {

struct PlayoutStats {
  std::uint64_t played = 0;     // packets decoded and played
  std::uint64_t concealed = 0;  // 10 ms frames concealed by Opus's packet-loss concealment
  std::uint64_t recovered = 0;  // frames recovered from the next packet's FEC
  std::uint64_t late = 0;       // packets dropped: their audio was past when they came
  std::uint64_t spurts = 0;     // talk spurts started
  // Of the last packet played: from its arrival until the playback callback takes its first
  // sample (as far as the speaker's queue tells).
  std::chrono::nanoseconds delay{0};
};

class VoicePlayout {
 public:
  // Missing audio is concealed for at most this many frames in a row while nothing is
  // buffered; then the spurt counts as ended.
  static constexpr int kConcealLimit = 20;

  // The incoming voice and the speaker's voice in the mix must outlive the playout; the clock
  // too.
  VoicePlayout(voice::OpusPacketDecoder decoder, IncomingVoice& incoming, const Mixer::Voice& queue,
               const Clock& clock);

  // A packet came; plays what is due. `read` is the playback callback's next call, if known.
  void onPacket(std::int64_t sequence, std::span<const std::uint8_t> opus, bool last,
                const std::optional<Mixer::NextRead>& read);
  // Plays what is due.
  void play(const std::optional<Mixer::NextRead>& read);
  // Plays every packet still buffered, now (the speaker left).
  void flush();

  // When play() is due next; the far future while nothing is buffered or expected.
  Clock::time_point deadline() const { return deadline_; }
  const PlayoutStats& stats() const { return stats_; }
  // The jitter buffer's packets waiting.
  std::size_t buffered() const { return jitter_.size(); }

 private:
  void startSpurt(std::int64_t sequence);
  void endSpurt(Clock::time_point now);
  // Whether a packet that comes while no spurt is playing belongs to the one that ended.
  bool lateForEndedSpurt(std::int64_t sequence, Clock::time_point now) const;
  void playWithoutDevice(Clock::time_point now);
  void step();
  void playPacket(JitterBuffer::Packet& packet, int skip);
  void conceal(int samples);
  bool recover(std::int64_t missingAt, int samples);
  void write(std::span<const std::int16_t> samples, bool last);
  void schedule(const std::optional<Mixer::NextRead>& read, Clock::time_point now);
  // From now until the playback callback takes the sample after `queued` ones.
  std::chrono::nanoseconds untilPlayed(std::size_t queued, Clock::time_point now) const;

  voice::OpusPacketDecoder decoder_;
  IncomingVoice& incoming_;
  const Mixer::Voice& queue_;
  const Clock& clock_;
  JitterBuffer jitter_;
  std::vector<std::int16_t> decoded_;

  bool playing_ = false;              // a spurt is under way
  std::optional<std::int64_t> base_;  // the sequence number at position 0 of the spurt
  std::int64_t newestSequence_ = 0;   // of the spurt
  Clock::time_point endedAt_{};       // when the last spurt ended
  Clock::time_point lastArrival_{};   // of the spurt's newest packet
  int concealedInARow_ = 0;
  std::optional<Mixer::NextRead> read_;  // the playback callback's next call, as last known
  Clock::time_point deadline_ = Clock::time_point::max();
  PlayoutStats stats_;
};

}  // namespace parlotta::audio
