#include "audio/voice_playout.h"

#include <algorithm>
#include <limits>

namespace parlotta::audio {
namespace {

using std::chrono::milliseconds;

constexpr int kFrame = JitterBuffer::kFrame;
constexpr int kLongestPacket = voice::maxDecodedSamples;
constexpr milliseconds kFrameDuration{10};
// A frame is written at the latest this long before the playback callback's next call: the
// receive thread may wake a little after the instant it asked for.
constexpr milliseconds kGuard{2};
// Steps at once, at most: the jitter buffer holds a few seconds at most.
constexpr int kMostSteps = 1000;
// A callback call larger than this is a refill, not the steady pace.
constexpr std::size_t kLargestRead = 4800;
// A packet of a spurt that has ended comes within this time of its end, or it is the next
// spurt's.
constexpr milliseconds kLateAfterEnd{200};
// A sequence number this many frames behind the playout, or ahead of the newest packet,
// belongs to a new count: the spurt starts afresh.
constexpr std::int64_t kRestartBehind = 100;
constexpr std::int64_t kRestartAhead = 50;
// Positions stay well within the jitter buffer's 32-bit timestamps.
constexpr std::int64_t kLongestSpurt = std::numeric_limits<std::int32_t>::max() / 2 / kFrame;

std::chrono::nanoseconds durationOf(std::size_t samples) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(samples) * 1'000'000'000 / 48'000);
}

std::size_t neededBy(const std::optional<Mixer::NextRead>& read) {
  if (!read) return kFrame;
  return std::clamp<std::size_t>(read->samples, 1, kLargestRead);
}

}  // namespace

VoicePlayout::VoicePlayout(voice::OpusPacketDecoder decoder, IncomingVoice& incoming,
                           const Mixer::Voice& queue, const Clock& clock)
    : decoder_(std::move(decoder)),
      incoming_(incoming),
      queue_(queue),
      clock_(clock),
      decoded_(kLongestPacket) {}

void VoicePlayout::onPacket(std::int64_t sequence, std::span<const std::uint8_t> opus, bool last,
                            const std::optional<Mixer::NextRead>& read) {
  const Clock::time_point now = clock_.now();
  // Packets are placed in whole frames; one that is not (or does not parse) is dropped.
  const auto samples = voice::opusPacketSamples(opus);
  if (!samples || *samples > kLongestPacket || *samples % kFrame != 0) return;

  if (!playing_) {
    if (lateForEndedSpurt(sequence, now)) {
      ++stats_.late;
      return;
    }
    startSpurt(sequence);
  } else {
    const std::int64_t frame = sequence - *base_;
    const std::int64_t played = jitter_.position() / kFrame;
    const std::int64_t newest = std::max(newestSequence_ - *base_, played);
    if (frame < played - kRestartBehind || frame > newest + kRestartAhead ||
        frame > kLongestSpurt) {
      startSpurt(sequence);
    }
  }
  newestSequence_ = std::max(newestSequence_, sequence);
  lastArrival_ = now;
  JitterBuffer::Packet packet{std::vector<std::uint8_t>(opus.begin(), opus.end()), *samples, last,
                              now};
  if (!jitter_.put((sequence - *base_) * kFrame, std::move(packet))) ++stats_.late;
  play(read);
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
  playing_ = true;
  ++stats_.spurts;
}

void VoicePlayout::endSpurt(Clock::time_point now) {
  playing_ = false;
  endedAt_ = now;
}

void VoicePlayout::play(const std::optional<Mixer::NextRead>& read) {
  const Clock::time_point now = clock_.now();
  read_ = read;
  if (!read) {
    playWithoutDevice(now);
    schedule(read, now);
    return;
  }
  const std::size_t need = neededBy(read);
  const bool due = now + kGuard >= read->at;
  while (playing_ && queue_.queued() < need) {
    if (!jitter_.nextIsHere()) {
      if (jitter_.empty() && concealedInARow_ >= kConcealLimit) {
        endSpurt(now);
        break;
      }
      if (!due) break;  // it may still come in time
    }
    step();
  }
  schedule(read, now);
}

void VoicePlayout::playWithoutDevice(Clock::time_point now) {
  // Nothing takes the samples at a pace: what is here is played at once (gaps concealed),
  // and the spurt ends when nothing came for as long as it would be concealed.
  for (int steps = 0; playing_ && !jitter_.empty() && steps < kMostSteps; ++steps) step();
  if (playing_ && now - lastArrival_ >= kConcealLimit * kFrameDuration) endSpurt(now);
}

void VoicePlayout::flush() {
  // Gaps between the packets are concealed.
  for (int steps = 0; playing_ && !jitter_.empty() && steps < kMostSteps; ++steps) step();
  jitter_.reset();
  if (playing_) endSpurt(clock_.now());
  deadline_ = Clock::time_point::max();
}

void VoicePlayout::step() {
  const std::int64_t at = jitter_.position();
  JitterBuffer::Step next = jitter_.next();
  switch (next.kind) {
    case JitterBuffer::Step::Kind::packet:
      playPacket(next.packet, next.samples);
      return;
    case JitterBuffer::Step::Kind::missing:
      concealedInARow_ += (next.samples + kFrame - 1) / kFrame;
      if (!recover(at, next.samples)) conceal(next.samples);
      return;
    case JitterBuffer::Step::Kind::insertion:
      conceal(next.samples);
      return;
  }
}

void VoicePlayout::playPacket(JitterBuffer::Packet& packet, int skip) {
  auto count = decoder_.decodeInto(packet.opus, std::span<std::int16_t, voice::maxDecodedSamples>(
                                                    decoded_.data(), voice::maxDecodedSamples));
  if (!count) {  // a packet that does not decode is concealed like a missing one
    conceal(packet.samples);
    return;
  }
  const Clock::time_point now = clock_.now();
  concealedInARow_ = 0;
  ++stats_.played;
  stats_.delay = (now - packet.arrival) + untilPlayed(queue_.queued(), now);
  const std::size_t from = std::min(static_cast<std::size_t>(std::max(skip, 0)), *count);
  const bool ends = packet.last && jitter_.empty();
  write(std::span(decoded_).subspan(from, *count - from), ends);
  if (ends) endSpurt(now);
}

void VoicePlayout::conceal(int samples) {
  stats_.concealed += static_cast<std::uint64_t>((samples + kFrame - 1) / kFrame);
  while (samples > 0) {
    const int chunk = std::min(samples, kLongestPacket);
    const std::span<std::int16_t> out(decoded_.data(), static_cast<std::size_t>(chunk));
    if (decoder_.conceal(out)) std::fill(out.begin(), out.end(), std::int16_t{0});
    write(out, false);
    samples -= chunk;
  }
}

bool VoicePlayout::recover(std::int64_t missingAt, int samples) {
  const JitterBuffer::Packet* next = jitter_.find(missingAt + samples);
  if (next == nullptr || next->samples != samples || !voice::carriesFec(next->opus)) return false;
  const std::span<std::int16_t> out(decoded_.data(), static_cast<std::size_t>(samples));
  if (decoder_.recover(next->opus, out)) return false;
  ++stats_.recovered;
  write(out, false);
  return true;
}

void VoicePlayout::write(std::span<const std::int16_t> samples, bool last) {
  incoming_.play(samples, last);
}

std::chrono::nanoseconds VoicePlayout::untilPlayed(std::size_t queued,
                                                   Clock::time_point now) const {
  if (!read_) return durationOf(queued);
  const auto calls = static_cast<std::int64_t>(queued / neededBy(read_));
  return std::max(read_->at - now, std::chrono::nanoseconds::zero()) + calls * read_->period;
}

void VoicePlayout::schedule(const std::optional<Mixer::NextRead>& read, Clock::time_point now) {
  if (!playing_) {
    deadline_ = Clock::time_point::max();
    return;
  }
  if (!read) {
    deadline_ = std::max(lastArrival_ + kConcealLimit * kFrameDuration, now + milliseconds(1));
    return;
  }
  // The calls the queue still covers; the frame for the one after must be there before it.
  const auto covered = static_cast<std::int64_t>(queue_.queued() / neededBy(read));
  deadline_ = std::max(read->at + covered * read->period - kGuard, now + milliseconds(1));
}

}  // namespace parlotta::audio
