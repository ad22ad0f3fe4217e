#pragma once
// One remote speaker's playout: its packets ordered by a jitter buffer, and the speaker's audio
// made a step at a time as the playback device needs it: the packet due next decoded, or the
// missing audio concealed (from the next packet's in-band FEC when it carries one, else by
// Opus's packet-loss concealment), and handed to the speaker's incoming voice, which queues it
// for the playback callback. Runs on the thread that handles incoming voice; never waits.
//
// Packets go into the jitter buffer as they are handed over; nothing is played then. The
// steps are taken when the speaker's queue in the mix runs low before a read of the device
// (fill), or on the clock while no device reads (advance), so the jitter buffer's delay is
// measured in the device's time: a device whose clock runs slower or faster than the
// sender's makes the buffer shrink or grow its delay, and nothing accumulates anywhere.
//
// When the delay shrinks, the packets it passes are played all the same and as much audio is
// owed: it is left out of the next frames that are quiet or concealed, so that a shrink cuts
// a pause short rather than a word. A steady sound with no quiet frame gives it up after a
// while all the same.
//
// Talk spurts: the first packet of a spurt is played at the next step. A spurt ends with its
// end-of-transmission packet, or when nothing came for kConcealLimit frames; the next packet
// starts a new one afresh (jitter buffer and decoder), as does a packet whose sequence number
// jumps far back (the sender restarted its count) or far ahead. A packet of the spurt that
// just ended (a straggler) is dropped.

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
  std::uint64_t skipped = 0;    // samples of packets left out as the delay shrank
  // Of the last packet played: from its hand-over until the playback callback reaches its
  // first sample (the speaker's queue ahead of it taken at the device's pace).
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

  // A packet came, `samples` long (as its header tells): into the jitter buffer.
  void onPacket(std::int64_t sequence, std::span<const std::uint8_t> opus, int samples, bool last);
  // The device's next read is near: steps until the speaker's queue in the mix holds `need`
  // samples beyond what is owed, what that read may take. Steps are then taken only for audio the
  // device took, at its pace: a device whose clock runs slower or faster than the sender's makes
  // the jitter buffer shrink or grow its delay. A spurt's first step comes after `lead` samples of
  // silence, and only if `mayStart`.
  // While the queue holds `likely`, what the read most likely takes, a missing packet is
  // waited for rather than concealed.
  void fill(std::size_t need, std::size_t likely, std::size_t lead, bool mayStart);
  // No device reads: steps for `samples` of the clock's time; what a step makes beyond it is
  // counted towards the next call.
  void advance(std::int64_t samples);
  // Plays every packet still buffered, now (the speaker left).
  void flush();

  // A talk spurt is under way: the playout wants its steps.
  bool playing() const { return playing_; }
  const PlayoutStats& stats() const { return stats_; }
  // The jitter buffer's packets waiting.
  std::size_t buffered() const { return jitter_.size(); }

 private:
  void startSpurt(std::int64_t sequence);
  // Before the spurt's first step: silence ahead of it.
  void prime(std::size_t lead);
  void endSpurt();
  // Whether a packet that comes while no spurt is playing belongs to the one that ended.
  bool lateForEndedSpurt(std::int64_t sequence, Clock::time_point now) const;
  // One step of the playout; returns the samples it handed on (0: the spurt ended).
  int step();
  int playPacket(const JitterBuffer::Packet& packet, int skip);
  void conceal(int samples);
  bool recover(std::int64_t missingAt, int samples);
  // Hands the audio on, leaving out what is owed where it is quiet.
  void write(std::span<const std::int16_t> samples, bool last, bool concealed);
  void owe(std::size_t samples);
  // What the speaker's queue in the mix holds beyond what is owed.
  std::size_t ahead() const;

  voice::OpusPacketDecoder decoder_;
  IncomingVoice& incoming_;
  const Mixer::Voice& queue_;
  const Clock& clock_;
  JitterBuffer jitter_;
  std::vector<std::int16_t> decoded_;

  bool playing_ = false;  // a spurt is under way
  bool started_ = false;  // its first step was taken
  std::vector<std::int16_t> silence_;
  std::optional<std::int64_t> base_;  // the sequence number at position 0 of the spurt
  std::int64_t newestSequence_ = 0;   // of the spurt
  Clock::time_point endedAt_{};       // when the last spurt ended
  int concealedInARow_ = 0;
  std::int64_t credit_ = 0;        // of advance(): samples of the clock's time not yet played
  std::size_t owed_ = 0;           // samples to leave out, the delay having shrunk
  Clock::time_point owedSince_{};  // when the last was left out, or the first owed
  double loudest_ = 0;             // the spurt's loudest frame, RMS
  PlayoutStats stats_;
};

}  // namespace parlotta::audio
