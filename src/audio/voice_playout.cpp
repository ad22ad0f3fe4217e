#include "audio/voice_playout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/gain.h"

namespace parlotta::audio {
namespace {

using std::chrono::milliseconds;

constexpr int kFrame = JitterBuffer::kFrame;
// Steps at once, at most: the jitter buffer holds a few seconds at most.
constexpr int kMostSteps = 1000;
// A packet of a spurt that has ended comes within this time of its end, or it is the next
// spurt's.
constexpr milliseconds kLateAfterEnd{200};
// A sequence number this many frames behind the playout, or ahead of the newest packet,
// belongs to a new count: the spurt starts afresh.
constexpr std::int64_t kRestartBehind = 100;
constexpr std::int64_t kRestartAhead = 50;
// Positions stay well within the jitter buffer's 32-bit timestamps.
constexpr std::int64_t kLongestSpurt = std::numeric_limits<std::int32_t>::max() / 2 / kFrame;
// Audio owed to a shrink of the delay is left out of a frame that is quiet: below this RMS, or
// this far below the spurt's loudest frame (20 dB), or concealed. Where none comes (a steady
// tone), it is left out of the next frame after this long.
constexpr double kQuiet = 100;
constexpr double kQuietBelowLoudest = 10;
constexpr auto kMostOwedFor = std::chrono::milliseconds(500);

}  // namespace

VoicePlayout::VoicePlayout(voice::OpusPacketDecoder decoder, IncomingVoice& incoming,
                           const Mixer::Voice& queue, const Clock& clock)
    : decoder_(std::move(decoder)),
      incoming_(incoming),
      queue_(queue),
      clock_(clock),
      decoded_(voice::maxDecodedSamples) {}

void VoicePlayout::onPacket(std::int64_t sequence, std::span<const std::uint8_t> opus, int samples,
                            bool last) {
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
  JitterBuffer::Packet packet{std::vector<std::uint8_t>(opus.begin(), opus.end()), samples, last,
                              now};
  if (!jitter_.put(position, std::move(packet))) ++stats_.late;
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
  credit_ = 0;
  owed_ = 0;
  loudest_ = 0;
  playing_ = true;
  started_ = false;
  ++stats_.spurts;
}

void VoicePlayout::endSpurt() {
  playing_ = false;
  endedAt_ = clock_.now();
}

void VoicePlayout::fill(std::size_t need, std::size_t likely, std::size_t lead, bool mayStart) {
  if (!playing_ || need == 0 || (!started_ && !mayStart)) return;
  if (!started_) prime(lead);
  credit_ = 0;
  // Audio still owed to a shrink is not counted: the steps keep the device's pace.
  for (int steps = 0; playing_ && ahead() < need && steps < kMostSteps; ++steps) {
    // A missing packet may still come while nothing after it has: the queue holds what the
    // read most likely takes, so it is waited for. Once a later one is here, it is lost (or
    // overtaken, which the jitter buffer's delay then covers): waiting would only hold back
    // the packets behind it, and their delay would grow with every loss.
    if (queue_.queued() >= likely && jitter_.empty()) break;
    if (step() == 0) break;
  }
}

void VoicePlayout::advance(std::int64_t samples) {
  if (!playing_) return;
  if (!started_) prime(0);
  credit_ = std::min<std::int64_t>(credit_ + samples, kMostSteps * std::int64_t{kFrame});
  for (int steps = 0; playing_ && credit_ > 0 && steps < kMostSteps; ++steps) {
    const int made = step();
    if (made == 0) break;
    credit_ -= made;
  }
  if (!playing_) credit_ = 0;
}

void VoicePlayout::prime(std::size_t lead) {
  started_ = true;
  const std::size_t queued = queue_.queued();
  if (lead <= queued) return;
  silence_.assign(lead - queued, 0);
  incoming_.play(silence_, false);
}

void VoicePlayout::flush() {
  // Gaps between the packets are concealed.
  for (int steps = 0; playing_ && !jitter_.empty() && steps < kMostSteps; ++steps) step();
  jitter_.reset();
  if (playing_) endSpurt();
}

int VoicePlayout::step() {
  if (jitter_.empty() && concealedInARow_ >= kConcealLimit) {
    endSpurt();
    return 0;
  }
  const std::int64_t at = jitter_.position();
  JitterBuffer::Step next = jitter_.next();
  // The delay shrank past packets that were here: they play all the same, and as much audio
  // is owed, to be left out where it is quiet.
  for (const JitterBuffer::Packet& passed : jitter_.takePassed()) {
    owe(static_cast<std::size_t>(playPacket(passed, 0)));
  }
  if (!playing_) return 0;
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
  // What the buffer skipped of it (the delay shrank into it) is owed, like a passed packet.
  owe(std::min(static_cast<std::size_t>(std::max(skip, 0)), *count));
  const bool ends = packet.last && jitter_.empty();
  write(std::span(decoded_).first(*count), ends, false);
  if (ends) endSpurt();
  // A step that hands on nothing would end the spurt.
  return std::max(static_cast<int>(*count), 1);
}

void VoicePlayout::owe(std::size_t samples) {
  if (samples == 0) return;
  if (owed_ == 0) owedSince_ = clock_.now();
  owed_ += samples;
}

std::size_t VoicePlayout::ahead() const {
  const std::size_t queued = queue_.queued();
  return queued > owed_ ? queued - owed_ : 0;
}

void VoicePlayout::conceal(int samples) {
  stats_.concealed += static_cast<std::uint64_t>((samples + kFrame - 1) / kFrame);
  while (samples > 0) {
    const int chunk = std::min(samples, voice::maxDecodedSamples);
    const std::span<std::int16_t> out(decoded_.data(), static_cast<std::size_t>(chunk));
    if (!decoder_.conceal(out)) std::fill(out.begin(), out.end(), std::int16_t{0});
    write(out, false, true);
    samples -= chunk;
  }
}

bool VoicePlayout::recover(std::int64_t missingAt, int samples) {
  const JitterBuffer::Packet* next = jitter_.find(missingAt + samples);
  if (next == nullptr || next->samples != samples || !voice::carriesFec(next->opus)) return false;
  const std::span<std::int16_t> out(decoded_.data(), static_cast<std::size_t>(samples));
  if (!decoder_.recover(next->opus, out)) return false;
  ++stats_.recovered;
  write(out, false, false);
  return true;
}

void VoicePlayout::write(std::span<const std::int16_t> samples, bool last, bool concealed) {
  // Owing nothing, the audio goes on whole.
  const bool owing = owed_ > 0;
  const Clock::time_point now = owing ? clock_.now() : Clock::time_point{};
  for (std::size_t at = 0; at < samples.size(); at += kFrame) {
    auto frame = samples.subspan(at, std::min<std::size_t>(kFrame, samples.size() - at));
    // The loudest frame so far tells what is quiet in this spurt.
    const double rms = std::sqrt(sumOfSquares(frame) / double(frame.size()));
    loudest_ = std::max(loudest_, rms);
    if (!owing) continue;
    // What is owed comes out of the frames that are quiet.
    const bool quiet = concealed || rms < std::max(kQuiet, loudest_ / kQuietBelowLoudest);
    if (owed_ > 0 && (quiet || now - owedSince_ >= kMostOwedFor)) {
      const std::size_t dropped = std::min(owed_, frame.size());
      owed_ -= dropped;
      owedSince_ = now;
      stats_.skipped += dropped;
      frame = frame.subspan(dropped);
    }
    incoming_.play(frame, last && at + kFrame >= samples.size());
  }
  if (!owing) incoming_.play(samples, last);
}

}  // namespace parlotta::audio
