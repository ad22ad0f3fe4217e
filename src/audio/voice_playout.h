#pragma once
// One remote speaker's playout: its packets ordered by a jitter buffer, each decoded when its
// turn comes, missing audio concealed (from the next packet's in-band FEC when it carries
// one, else by Opus's packet-loss concealment), and the audio handed to the speaker's
// incoming voice, which queues it for the playback callback. Runs on the thread that handles
// incoming voice; never waits.
//
// The playout steps 10 ms at a time on the clock, from the instant the spurt's first packet
// came (it is played at once). The packet due next is played as soon as it is here, up to one
// step early (the jitter buffer still takes it at its step, so that it measures the delay as
// the steps go): on a clean link each packet is played as it comes, as if there were no
// buffer. A packet that is not there when its step comes is waited for as late as the
// spurt's packets came lately (up to half a frame; while none came late, no longer than the
// device can play on without it), then concealed; the jitter buffer then keeps its later
// packets a little longer (the delay grows) when they come late. The speaker's queue in the
// mix takes up what the device's own pace differs from the clock.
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
#include "audio/device_pace.h"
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
  // Of the last packet played: from its arrival until the playback callback reaches its first
  // sample (the speaker's queue ahead of it taken at the device's pace).
  std::chrono::nanoseconds delay{0};
};

class VoicePlayout {
 public:
  // Missing audio is concealed for at most this many frames in a row while nothing is
  // buffered; then the spurt counts as ended.
  static constexpr int kConcealLimit = 20;

  // The incoming voice and the speaker's voice in the mix must outlive the playout; the
  // device's pace and the clock too.
  VoicePlayout(voice::OpusPacketDecoder decoder, IncomingVoice& incoming, const Mixer::Voice& queue,
               const DevicePace& pace, const Clock& clock);

  // A packet came, `samples` long (as its header tells); plays what is due and here.
  void onPacket(std::int64_t sequence, std::span<const std::uint8_t> opus, int samples, bool last);
  // Plays what is due, concealing what is missing.
  void play();
  // Plays every packet still buffered, now (the speaker left).
  void flush();

  // When play() is due next; the far future while nothing is buffered or expected.
  Clock::time_point deadline() const { return deadline_; }
  const PlayoutStats& stats() const { return stats_; }
  // The jitter buffer's packets waiting.
  std::size_t buffered() const { return jitter_.size(); }

 private:
  void startSpurt(std::int64_t sequence);
  // A packet of the spurt under way came: how late on its step it is counts towards the
  // tolerance.
  void noteLateness(std::int64_t position, Clock::time_point now);
  void endSpurt(Clock::time_point now);
  // Whether a packet that comes while no spurt is playing belongs to the one that ended.
  bool lateForEndedSpurt(std::int64_t sequence, Clock::time_point now) const;
  void playDue(Clock::time_point now, bool mayConceal);
  // One step of the playout; returns the samples it played.
  int step();
  // Plays the packet due next before its step, if it is here and the step is near.
  void playAhead(Clock::time_point now);
  int playPacket(const JitterBuffer::Packet& packet, int skip);
  void conceal(int samples);
  bool recover(std::int64_t missingAt, int samples);
  void write(std::span<const std::int16_t> samples, bool last);

  voice::OpusPacketDecoder decoder_;
  IncomingVoice& incoming_;
  const Mixer::Voice& queue_;
  const DevicePace& pace_;
  const Clock& clock_;
  JitterBuffer jitter_;
  std::vector<std::int16_t> decoded_;

  bool playing_ = false;              // a spurt is under way
  std::optional<std::int64_t> base_;  // the sequence number at position 0 of the spurt
  std::int64_t newestSequence_ = 0;   // of the spurt
  Clock::time_point endedAt_{};       // when the last spurt ended
  int concealedInARow_ = 0;
  // The packet played ahead of its step, which the step then passes over.
  struct Ahead {
    std::int64_t position;
    int samples;
  };
  std::optional<Ahead> ahead_;
  int owed_ = 0;  // samples to leave out of what is played next: the buffer skipped them
  Clock::time_point nextStep_{};  // when the next step of the playout is due
  // How long past its step a missing packet is waited for: how late packets came lately.
  std::chrono::nanoseconds tolerance_{0};
  bool lateSeen_ = false;  // a packet of the spurt came late on its step
  Clock::time_point deadline_ = Clock::time_point::max();
  PlayoutStats stats_;
};

}  // namespace parlotta::audio
