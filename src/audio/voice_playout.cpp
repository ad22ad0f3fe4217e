#include "audio/voice_playout.h"

#include <algorithm>
#include <limits>

namespace parlotta::audio {
namespace {

using std::chrono::milliseconds;

constexpr int kFrame = JitterBuffer::kFrame;
// Steps at once, at most: the jitter buffer holds a few seconds at most.
constexpr int kMostSteps = 1000;
// The packet at the playout position is played up to this long before its step, when it is
// here: on a clean link every packet is then played as it comes, even when the spurt's first
// packet (which set the steps) came later in its 10 ms than the ones after it. Otherwise each
// would wait in the buffer for that difference, and the device take it a period later
// whenever it read in between.
constexpr auto kLead = frameDuration;
// A packet missing at its step is waited for as long as the spurt's packets came late on
// their steps lately, up to half a frame (at first the most: the first packet, which set the
// steps, is as likely as any to have come early or late). A packet that comes that little
// late is then played as it comes (the device's own buffer takes up such lateness, as it would
// without a jitter buffer), not concealed as missing with the delay grown by a whole frame.
// While none of the spurt's packets came late, the wait ends before the device would run
// short of the speaker's audio, so that a lost packet is concealed, not played as silence.
constexpr std::chrono::nanoseconds kMostTolerance = frameDuration / 2;
// A wait for a late packet ends this long before the device is expected to take the
// speaker's next audio, so that the concealment is there first (the receive thread's timer
// rounds up to a millisecond).
constexpr auto kBeforeTheDevice = std::chrono::milliseconds(2);
// A packet this much later than its step shows that the spurt's packets come late (less is
// the wake-up of the threads on the way).
constexpr auto kLate = std::chrono::milliseconds(1);
// The tolerance falls by this much with each packet that comes later by less: a lateness
// that is gone is forgotten within a second or so.
constexpr auto kToleranceDecay = kMostTolerance / 50;
// A packet of a spurt that has ended comes within this time of its end, or it is the next
// spurt's.
constexpr milliseconds kLateAfterEnd{200};
// A sequence number this many frames behind the playout, or ahead of the newest packet,
// belongs to a new count: the spurt starts afresh.
constexpr std::int64_t kRestartBehind = 100;
constexpr std::int64_t kRestartAhead = 50;
// Positions stay well within the jitter buffer's 32-bit timestamps.
constexpr std::int64_t kLongestSpurt = std::numeric_limits<std::int32_t>::max() / 2 / kFrame;

}  // namespace

VoicePlayout::VoicePlayout(voice::OpusPacketDecoder decoder, IncomingVoice& incoming,
                           const Mixer::Voice& queue, const DevicePace& pace, const Clock& clock)
    : decoder_(std::move(decoder)),
      incoming_(incoming),
      queue_(queue),
      pace_(pace),
      clock_(clock),
      decoded_(voice::maxDecodedSamples) {}

void VoicePlayout::onPacket(std::int64_t sequence, std::span<const std::uint8_t> opus,
                            int samples, bool last) {
  const Clock::time_point now = clock_.now();
  // Packets are placed in whole frames; one that is not is dropped.
  if (samples <= 0 || samples > voice::maxDecodedSamples || samples % kFrame != 0) return;

  bool starts = false;  // the packet starts a spurt
  if (!playing_) {
    if (lateForEndedSpurt(sequence, now)) {
      ++stats_.late;
      return;
    }
    starts = true;
  } else {
    const std::int64_t frame = sequence - *base_;
    const std::int64_t played = jitter_.position() / kFrame;
    const std::int64_t newest = std::max(newestSequence_ - *base_, played);
    starts =
        frame < played - kRestartBehind || frame > newest + kRestartAhead || frame > kLongestSpurt;
  }
  if (starts) startSpurt(sequence);
  newestSequence_ = std::max(newestSequence_, sequence);
  const std::int64_t position = (sequence - *base_) * kFrame;
  if (!starts) noteLateness(position, now);
  JitterBuffer::Packet packet{std::vector<std::uint8_t>(opus.begin(), opus.end()), samples, last,
                              now};
  if (!jitter_.put(position, std::move(packet))) ++stats_.late;
  // Only what is here: the packets read with this one may fill the gaps before the timer runs.
  playDue(now, false);
}

void VoicePlayout::noteLateness(std::int64_t position, Clock::time_point now) {
  // The packet's step: the next one, or as many frames before or after it.
  const Clock::time_point step = nextStep_ + durationOf(position - jitter_.position());
  using std::chrono::nanoseconds;
  const nanoseconds late = std::clamp<nanoseconds>(now - step, nanoseconds(0), kMostTolerance);
  tolerance_ = std::max(late, tolerance_ - std::min(tolerance_, kToleranceDecay));
  if (late > kLate) lateSeen_ = true;
}

bool VoicePlayout::lateForEndedSpurt(std::int64_t sequence, Clock::time_point now) const {
  return base_ && sequence >= *base_ && sequence <= newestSequence_ &&
         now - endedAt_ < kLateAfterEnd;
}

void VoicePlayout::startSpurt(std::int64_t sequence) {
  jitter_.reset();
  decoder_.reset();
  base_ = sequence;
  newestSequence_ = sequence;
  concealedInARow_ = 0;
  ahead_.reset();
  owed_ = 0;
  playing_ = true;
  nextStep_ = clock_.now();  // the first packet is played at once
  // The first packet is as likely as any to have come early or late: until the spurt's own
  // packets show how late they come on its beat, the tolerance is the most.
  tolerance_ = kMostTolerance;
  lateSeen_ = false;
  ++stats_.spurts;
}

void VoicePlayout::endSpurt(Clock::time_point now) {
  playing_ = false;
  endedAt_ = now;
  deadline_ = Clock::time_point::max();
}

void VoicePlayout::play() { playDue(clock_.now(), true); }

void VoicePlayout::playDue(Clock::time_point now, bool mayConceal) {
  std::optional<Clock::time_point> waitUntil;  // for a missing packet, within the tolerance
  for (int steps = 0; playing_ && now >= nextStep_ && steps < kMostSteps; ++steps) {
    if (!jitter_.nextIsHere()) {
      if (jitter_.empty() && concealedInARow_ >= kConcealLimit) {
        endSpurt(now);
        break;
      }
      if (!mayConceal) break;
      if (concealedInARow_ == 0) {
        Clock::time_point until = nextStep_ + tolerance_;
        // Until the spurt's packets have come late, a wait would only risk that the device
        // runs short of the speaker's audio (and plays silence): not past that moment.
        if (!lateSeen_) {
          if (const auto need = pace_.nextNeed(queue_.queued(), now)) {
            until = std::min(until, *need - kBeforeTheDevice);
          }
        }
        if (now < until) {
          waitUntil = until;
          break;
        }
      }
    }
    nextStep_ += durationOf(step());
  }
  if (!playing_) return;
  playAhead(now);
  if (waitUntil) {
    deadline_ = *waitUntil;
  } else if (!ahead_ && jitter_.find(jitter_.position()) != nullptr) {
    deadline_ = nextStep_ - kLead;
  } else {
    deadline_ = nextStep_;
  }
}

void VoicePlayout::playAhead(Clock::time_point now) {
  if (ahead_ || now + kLead < nextStep_) return;
  const std::int64_t at = jitter_.position();
  const JitterBuffer::Packet* packet = jitter_.find(at);
  if (packet == nullptr) return;
  if (packet->last && jitter_.size() == 1) {  // the spurt's end: nothing is left to adapt
    nextStep_ += durationOf(step());
    return;
  }
  playPacket(*packet, 0);
  ahead_ = Ahead{at, packet->samples};
}

void VoicePlayout::flush() {
  // Gaps between the packets are concealed.
  for (int steps = 0; playing_ && !jitter_.empty() && steps < kMostSteps; ++steps) step();
  jitter_.reset();
  if (playing_) endSpurt(clock_.now());
}

int VoicePlayout::step() {
  const std::int64_t at = jitter_.position();
  JitterBuffer::Step next = jitter_.next();
  if (ahead_ && next.kind != JitterBuffer::Step::Kind::insertion) {
    const Ahead ahead = *ahead_;
    ahead_.reset();
    if (next.kind == JitterBuffer::Step::Kind::packet && next.position == ahead.position) {
      // Played already; what the buffer skips of it (the delay shrinks) is taken from what
      // comes next.
      owed_ += next.samples;
      return ahead.samples - next.samples;
    }
    owed_ += ahead.samples;  // the buffer skipped past it
  }
  switch (next.kind) {
    case JitterBuffer::Step::Kind::packet:
      return playPacket(next.packet, next.samples);
    case JitterBuffer::Step::Kind::missing:
      concealedInARow_ += (next.samples + kFrame - 1) / kFrame;
      if (!recover(at, next.samples)) conceal(next.samples);
      return next.samples;
    case JitterBuffer::Step::Kind::insertion:
      conceal(next.samples);
      return next.samples;
  }
  return kFrame;
}

int VoicePlayout::playPacket(const JitterBuffer::Packet& packet, int skip) {
  auto count = decoder_.decodeInto(packet.opus, std::span<std::int16_t, voice::maxDecodedSamples>(
                                                    decoded_.data(), voice::maxDecodedSamples));
  if (!count) {  // a packet that does not decode is concealed like a missing one
    conceal(packet.samples);
    return packet.samples;
  }
  const Clock::time_point now = clock_.now();
  concealedInARow_ = 0;
  ++stats_.played;
  stats_.delay = (now - packet.arrival) + durationOf(queue_.queued());
  const std::size_t from = std::min(static_cast<std::size_t>(std::max(skip, 0)), *count);
  const bool ends = packet.last && jitter_.empty();
  write(std::span(decoded_).subspan(from, *count - from), ends);
  if (ends) endSpurt(now);
  return static_cast<int>(*count - from);
}

void VoicePlayout::conceal(int samples) {
  stats_.concealed += static_cast<std::uint64_t>((samples + kFrame - 1) / kFrame);
  while (samples > 0) {
    const int chunk = std::min(samples, voice::maxDecodedSamples);
    const std::span<std::int16_t> out(decoded_.data(), static_cast<std::size_t>(chunk));
    if (!decoder_.conceal(out)) std::fill(out.begin(), out.end(), std::int16_t{0});
    write(out, false);
    samples -= chunk;
  }
}

bool VoicePlayout::recover(std::int64_t missingAt, int samples) {
  const JitterBuffer::Packet* next = jitter_.find(missingAt + samples);
  if (next == nullptr || next->samples != samples || !voice::carriesFec(next->opus)) return false;
  const std::span<std::int16_t> out(decoded_.data(), static_cast<std::size_t>(samples));
  if (!decoder_.recover(next->opus, out)) return false;
  ++stats_.recovered;
  write(out, false);
  return true;
}

void VoicePlayout::write(std::span<const std::int16_t> samples, bool last) {
  const auto dropped = std::min(static_cast<std::size_t>(owed_), samples.size());
  owed_ -= static_cast<int>(dropped);
  incoming_.play(samples.subspan(dropped), last);
}

}  // namespace parlotta::audio
