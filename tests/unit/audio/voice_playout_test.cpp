// One speaker's playout through the playback path, in simulated time: the packets of a talk
// spurt arrive as a crafted network delivers them, the receive thread hands them over and
// runs the path's timer as the running helper does, and a device takes 480 samples every
// 10 ms (or as a case says).

#include "audio/voice_playout.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "audio/capture.h"
#include "audio/playback.h"
#include "fixtures/playout_sim.h"
#include "fixtures/received_voice.h"
#include "paths_test_support.h"
#include "recording_wire.h"
#include "voice/outgoing_voice.h"

namespace parlotta::audio {
namespace {

using namespace std::chrono_literals;
using Packets = std::vector<std::vector<std::uint8_t>>;
using TimePoint = Clock::time_point;

// A voiced, speech-like signal: harmonics of 140 Hz under a slow envelope.
voice::Samples voiced(std::size_t count) {
  voice::Samples samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = double(i) / 48000.0;
    double value = 0;
    for (int h = 1; h <= 6; ++h) value += std::sin(2 * M_PI * 140.0 * h * t) * 3000.0 / h;
    samples[i] = static_cast<std::int16_t>(value * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
  }
  return samples;
}

// What the device plays, without the silence before and after.
voice::Samples trimmed(voice::Samples samples) {
  const auto loud = [](std::int16_t s) { return s != 0; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  if (first >= last) return {};
  return voice::Samples(first, last);
}

double energy(std::span<const std::int16_t> samples) {
  double sum = 0;
  for (const std::int16_t s : samples) sum += double(s) * s;
  return sum;
}

// The receive thread and the device around one playback path: the running helper's hand-over
// of packets, in simulated time. Keeps what the device played and each packet's delay.
class PlayoutRig {
 public:
  // The device takes `readSamples` at a time, at the rate they play, `ppm` fast or slow.
  explicit PlayoutRig(std::size_t readSamples = 480, double ppm = 0)
      : PlayoutRig(std::vector<std::size_t>{readSamples}, ppm) {}
  // Reads of these sizes in turn.
  explicit PlayoutRig(std::vector<std::size_t> reads, double ppm = 0)
      : sim_(fixtures::PlayoutSim::Device{std::move(reads), ppm, 7300us}) {
    sim_.onRead([this](const fixtures::PlayoutSim::Read& read) {
      played_.insert(played_.end(), read.samples.begin(), read.samples.end());
    });
    // Packets played in one run all count, with the last one's delay.
    sim_.onPlayed([this](const PlayoutStats& stats) {
      for (; counted_ < stats.played; ++counted_) delays_.emplace_back(sim_.now(), stats.delay);
    });
  }

  // When the packet with this sequence number is sent: one every 10 ms.
  TimePoint sentAt(std::int64_t frame) const { return sim_.sentAt(frame); }
  void arrive(TimePoint at, std::int64_t sequence, const std::vector<std::uint8_t>& packet,
              bool last = false) {
    sim_.arrive(at, sequence, packet, last);
    lastArrival_ = std::max(lastArrival_, at);
  }
  // Each packet one millisecond after it is sent; the frames counted from `first`.
  void arriveInOrder(const Packets& packets, std::int64_t first = 0, TimePoint from = {}) {
    if (from == TimePoint{}) from = sim_.sentAt(0);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      arrive(from + std::int64_t(i) * 10ms + 1ms, first + std::int64_t(i), packets[i],
             i + 1 == packets.size());
    }
  }

  void runUntil(TimePoint until) { sim_.runUntil(until); }
  void runFor(std::chrono::nanoseconds span) { sim_.runFor(span); }
  void runOut() { runUntil(std::max(lastArrival_, sim_.now()) + 500ms); }

  TimePoint now() const { return sim_.now(); }
  const voice::Samples& played() const { return played_; }
  PlayoutStats stats() { return sim_.stats(); }
  // How many whole 10 ms frames the buffer held a packet for, from its playout delay.
  static long framesHeld(std::chrono::nanoseconds delay) { return long(delay / 10ms); }
  // The delay of each packet as it was played, with when it was played.
  const std::vector<std::pair<TimePoint, std::chrono::nanoseconds>>& delays() const {
    return delays_;
  }
  // The mean delay of the packets played in [from, to).
  double meanDelayMs(TimePoint from, TimePoint to) const {
    double sum = 0;
    int count = 0;
    for (const auto& [at, delay] : delays_) {
      if (at < from || at >= to) continue;
      sum += double(delay.count()) / 1e6;
      ++count;
    }
    return count == 0 ? -1 : sum / count;
  }

 private:
  fixtures::PlayoutSim sim_;
  TimePoint lastArrival_{};
  std::uint64_t counted_ = 0;  // packets played whose delay is kept
  voice::Samples played_;
  std::vector<std::pair<TimePoint, std::chrono::nanoseconds>> delays_;
};

// ---- order

struct OrderCase {
  const char* name;
  // When packet i (of 20) arrives, after the rig's start.
  std::chrono::microseconds (*arrival)(int i);
};

class PlayoutOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(PlayoutOrder, EveryPacketIsPlayedInOrderWithNothingConcealed) {
  const test::OpusSpeech speech = test::encodeSpeech(voiced(480 * 20));
  PlayoutRig rig;
  for (int i = 0; i < 20; ++i) {
    rig.arrive(rig.sentAt(0) + GetParam().arrival(i), i, speech.packets[std::size_t(i)], i == 19);
  }
  rig.runOut();
  EXPECT_EQ(trimmed(rig.played()), trimmed(speech.decoded));
  EXPECT_EQ(rig.stats().played, 20U);
  EXPECT_EQ(rig.stats().concealed, 0U);
  EXPECT_EQ(rig.stats().late, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, PlayoutOrder,
    testing::Values(OrderCase{"InOrder",
                              [](int i) { return std::chrono::microseconds(i * 10000 + 1000); }},
                    // Held back at the start and delivered at once, in a scrambled order; later a
                    // pair is swapped, within the delay the burst left.
                    OrderCase{"ReorderedWithinTheWindow",
                              [](int i) {
                                static const int burst[] = {0, 3, 1, 5, 2, 4};
                                if (i <= 5) {
                                  const int place =
                                      int(std::find(std::begin(burst), std::end(burst), i) -
                                          std::begin(burst));
                                  return std::chrono::microseconds(50000 + place * 100);
                                }
                                if (i == 10) return std::chrono::microseconds(11 * 10000 + 2000);
                                return std::chrono::microseconds(i * 10000 + 1000);
                              }}),
    [](const testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(Playout, OnACleanLinkEveryPacketIsPlayedAsItComesTheFirstIncluded) {
  const test::OpusSpeech speech = test::encodeSpeech(voiced(480 * 50));
  PlayoutRig rig;
  rig.arriveInOrder(speech.packets);
  rig.runOut();
  ASSERT_EQ(rig.delays().size(), 50U);
  for (const auto& [at, delay] : rig.delays()) EXPECT_LE(PlayoutRig::framesHeld(delay), 1);
}

TEST(Playout, APacketThatComesEarlierInItsTenMsThanTheSpurtsFirstDoesNotWaitForItsStep) {
  // The first packet comes 9 ms after it was sent, the rest 1 ms after; the device takes 512
  // samples at a time, so that its reads fall at every point of the packets' 10 ms in turn.
  // Packets held back to the steps that the first one set would miss reads that they were
  // here for, and the device would play a gap in the speech.
  const test::OpusSpeech speech = test::encodeSpeech(voiced(480 * 100));
  PlayoutRig rig(512);
  for (int i = 0; i < 100; ++i) {
    rig.arrive(rig.sentAt(i) + (i == 0 ? 9ms : 1ms), i, speech.packets[std::size_t(i)], i == 99);
  }
  rig.runOut();
  EXPECT_EQ(rig.stats().concealed, 0U);
  EXPECT_EQ(rig.stats().late, 0U);
  // The delay that the late first packet set is more than the rest need: the buffer may
  // shrink it by a frame, which is left out, never a gap.
  EXPECT_LE(rig.stats().skipped, 480U);
  EXPECT_EQ(trimmed(rig.played()).size() + rig.stats().skipped, trimmed(speech.decoded).size());
}

// ---- loss and lateness

// How long after it was sent each packet arrives; the device reads 7.3 ms into each 10 ms.
class PlayoutLoss : public testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(PlayoutLoss, AMissingPacketIsConcealedNotSilenced) {
  const test::OpusSpeech speech = test::encodeSpeech(voiced(480 * 20));
  PlayoutRig rig;
  for (int i = 0; i < 20; ++i) {
    if (i != 10) rig.arrive(rig.sentAt(i) + GetParam(), i, speech.packets[std::size_t(i)], i == 19);
  }
  rig.runOut();

  // What a decoder makes of the packets with the tenth concealed.
  auto decoder = voice::OpusPacketDecoder::create();
  voice::Samples expected;
  for (std::size_t i = 0; i < 20; ++i) {
    voice::Samples frame(480);
    if (i == 10) {
      ASSERT_TRUE(decoder->conceal(frame));
    } else {
      frame = *decoder->decode(speech.packets[i]);
    }
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(trimmed(rig.played()), trimmed(expected));
  EXPECT_EQ(rig.stats().concealed, 1U);
  // The concealment carries the voice on: far from silence.
  const std::span<const std::int16_t> concealed(expected.data() + 4800, 480);
  EXPECT_GT(energy(concealed), 0.1 * energy(std::span(speech.decoded).subspan(4800, 480)));
}

// The device reads 6.3 ms after the missing packet's step, or 2.3 ms after it: within the
// time the playout may wait for a packet that comes a little late, so that the concealment
// must be there before the device's read.
INSTANTIATE_TEST_SUITE_P(Arrivals, PlayoutLoss, testing::Values(1ms, 5ms),
                         [](const testing::TestParamInfo<std::chrono::milliseconds>& info) {
                           return std::to_string(info.param.count()) + "msAfterSending";
                         });

TEST(Playout, ALatePacketAlreadyConcealedIsDroppedAndTheDelayGrowsToCoverTheNext) {
  const test::OpusSpeech speech = test::encodeSpeech(voiced(480 * 60));
  PlayoutRig rig;
  for (int i = 0; i < 60; ++i) {
    // The tenth comes 15 ms after its turn.
    const auto delay = i == 10 ? 25ms : 1ms;
    rig.arrive(rig.sentAt(i) + delay, i, speech.packets[std::size_t(i)], i == 59);
  }
  rig.runOut();
  EXPECT_EQ(rig.stats().late, 1U);
  EXPECT_EQ(rig.stats().played, 59U);
  EXPECT_GE(rig.stats().concealed, 1U);
  // From then on the packets wait in the buffer for longer than one device period.
  EXPECT_GE(PlayoutRig::framesHeld(rig.delays().back().second), 1);
}

// ---- in-band FEC

TEST(Playout, AMissingPacketIsRecoveredFromTheNextOnesFecWhenItIsThere) {
  // Low bitrate speech with FEC, as a client on a lossy link sends it.
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  ASSERT_NE(encoder, nullptr);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(24000));
  opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(20));
  const voice::Samples signal = voiced(480 * 30);
  Packets packets;
  for (std::size_t i = 0; i < 30; ++i) {
    std::vector<std::uint8_t> packet(400);
    const int size = opus_encode(encoder, signal.data() + 480 * i, 480, packet.data(), 400);
    ASSERT_GT(size, 0);
    packet.resize(std::size_t(size));
    packets.push_back(std::move(packet));
  }
  opus_encoder_destroy(encoder);
  // The lost packet: the first of a pair whose second carries FEC (not every packet does).
  std::size_t lost = 10;
  while (lost < 28 && !voice::carriesFec(packets[lost + 1])) lost += 2;
  ASSERT_LT(lost, 28U);
  EXPECT_FALSE(voice::carriesFec(test::encodeSpeech(voiced(480)).packets[0]));  // ours: none

  PlayoutRig rig;
  // Packets come in pairs (a sender of 20 ms packets); the first of one pair is lost.
  for (int i = 0; i < 30; ++i) {
    if (std::size_t(i) != lost) {
      rig.arrive(rig.sentAt(i | 1) + 1ms, i, packets[std::size_t(i)], i == 29);
    }
  }
  rig.runOut();

  auto decoder = voice::OpusPacketDecoder::create();
  voice::Samples expected;
  for (std::size_t i = 0; i < 30; ++i) {
    voice::Samples frame(480);
    if (i == lost) {
      ASSERT_TRUE(decoder->recover(packets[lost + 1], frame));
    } else {
      frame = *decoder->decode(packets[i]);
    }
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(trimmed(rig.played()), trimmed(expected));
  EXPECT_EQ(rig.stats().recovered, 1U);
  EXPECT_EQ(rig.stats().concealed, 0U);
}

// ---- talk spurts

struct SpurtCase {
  const char* name;
  std::int64_t firstSequence;       // of the first spurt
  bool endMark;                     // the first spurt ends with its end-of-transmission packet
  std::chrono::milliseconds pause;  // from the first spurt's last packet to the second's first
  std::int64_t secondSequence;      // of the second spurt
};

class PlayoutSpurts : public testing::TestWithParam<SpurtCase> {};

TEST_P(PlayoutSpurts, ASpurtThatRestartsItsSequenceNumbersStartsAfresh) {
  const SpurtCase& c = GetParam();
  const test::OpusSpeech first = test::encodeSpeech(voiced(480 * 20));
  const test::OpusSpeech second = test::encodeSpeech(voiced(480 * 30));
  PlayoutRig rig;
  for (std::size_t i = 0; i < 20; ++i) {
    rig.arrive(rig.sentAt(std::int64_t(i)) + 1ms, c.firstSequence + std::int64_t(i),
               first.packets[i], c.endMark && i == 19);
  }
  const TimePoint secondStart = rig.sentAt(19) + c.pause;
  rig.arriveInOrder(second.packets, c.secondSequence, secondStart);
  rig.runUntil(secondStart + 1ms);
  const std::size_t before = rig.delays().size();
  rig.runOut();

  EXPECT_EQ(rig.stats().spurts, 2U);
  EXPECT_EQ(rig.stats().late, 0U);
  EXPECT_EQ(rig.stats().played, 50U);
  // The second spurt's first packet is played at once, and its audio is what a fresh
  // decoder makes of it.
  ASSERT_GT(rig.delays().size(), before);
  EXPECT_LE(PlayoutRig::framesHeld(rig.delays()[before].second), 1);
  const voice::Samples played = trimmed(rig.played());
  const voice::Samples expected = trimmed(second.decoded);
  ASSERT_GE(played.size(), expected.size());
  EXPECT_EQ(voice::Samples(played.end() - long(expected.size()), played.end()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, PlayoutSpurts,
    testing::Values(SpurtCase{"AfterTheEndMark", 1000, true, 60ms, 0},
                    SpurtCase{"WithoutEndMarkWhilePlaying", 1000, false, 10ms, 0},
                    SpurtCase{"JumpingFarAhead", 0, false, 10ms, 5000}),
    [](const testing::TestParamInfo<SpurtCase>& info) { return info.param.name; });

// A spurt whose end-of-transmission packet is lost, then the sender's next spurt after a pause
// (its count runs on with the pause): while the pause is shorter than the concealment limit
// the first spurt is still under way and the gap is concealed; after it the first ended on
// its own and the next starts afresh. Either way every packet of both is played.
struct LostMarkCase {
  const char* name;
  std::chrono::milliseconds pause;  // from the last packet sent to the next spurt's first
  std::uint64_t spurts;
};

class PlayoutEndMarkLost : public testing::TestWithParam<LostMarkCase> {};

TEST_P(PlayoutEndMarkLost, TheSpurtEndsAfterTheConcealmentLimitAndTheNextStartsAfresh) {
  const LostMarkCase& c = GetParam();
  const test::OpusSpeech first = test::encodeSpeech(voiced(480 * 20));
  const test::OpusSpeech second = test::encodeSpeech(voiced(480 * 30));
  PlayoutRig rig;
  for (std::size_t i = 0; i < 20; ++i) {  // the last one, marked, is lost
    rig.arrive(rig.sentAt(std::int64_t(i)) + 1ms, std::int64_t(i), first.packets[i]);
  }
  const std::int64_t resumed = 20 + c.pause / 10ms;
  const TimePoint secondStart = rig.sentAt(resumed);
  rig.arriveInOrder(second.packets, resumed, secondStart);
  rig.runUntil(secondStart + 1ms);
  const std::size_t before = rig.delays().size();
  const PlayoutStats held = rig.stats();
  rig.runOut();

  EXPECT_EQ(rig.stats().spurts, c.spurts);
  EXPECT_EQ(rig.stats().played, 50U);
  EXPECT_EQ(rig.stats().late, 0U);
  // Concealed: the pause, up to the limit, and nothing once the next spurt came.
  EXPECT_LE(held.concealed, std::uint64_t(VoicePlayout::kConcealLimit));
  EXPECT_EQ(rig.stats().concealed, c.spurts == 1 ? std::uint64_t(c.pause / 10ms) : held.concealed);
  // The next spurt's first packet is played within a device period.
  ASSERT_GT(rig.delays().size(), before);
  EXPECT_LE(PlayoutRig::framesHeld(rig.delays()[before].second), 1);
}

INSTANTIATE_TEST_SUITE_P(Pauses, PlayoutEndMarkLost,
                         testing::Values(LostMarkCase{"ShorterThanTheLimit", 100ms, 1},
                                         LostMarkCase{"LongerThanTheLimit", 400ms, 2},
                                         LostMarkCase{"Long", 3000ms, 2}),
                         [](const testing::TestParamInfo<LostMarkCase>& info) {
                           return info.param.name;
                         });

// After a spurt that ended with its mark: a packet of it that comes after the end (a
// straggler) is dropped, while a new spurt is played in full whatever its sequence numbers.
struct AfterEndCase {
  const char* name;
  std::chrono::milliseconds after;  // from the end mark's arrival
  std::int64_t firstSequence;       // of what comes then (the ended spurt had 1000..1019)
  int packets;                      // how many, one every 10 ms
  std::uint64_t played;             // of them
  std::uint64_t late;
};

class PlayoutAfterEnd : public testing::TestWithParam<AfterEndCase> {};

TEST_P(PlayoutAfterEnd, StragglersAreDroppedANewSpurtIsPlayedInFull) {
  const AfterEndCase& c = GetParam();
  const test::OpusSpeech first = test::encodeSpeech(voiced(480 * 20));
  const test::OpusSpeech next = test::encodeSpeech(voiced(480 * 30));
  PlayoutRig rig;
  for (std::size_t i = 0; i < 20; ++i) {
    rig.arrive(rig.sentAt(std::int64_t(i)) + 1ms, 1000 + std::int64_t(i), first.packets[i],
               i == 19);
  }
  const TimePoint from = rig.sentAt(19) + 1ms + c.after;
  for (int i = 0; i < c.packets; ++i) {
    rig.arrive(from + i * 10ms, c.firstSequence + i, next.packets[std::size_t(i)],
               c.packets > 1 && i == c.packets - 1);
  }
  rig.runOut();
  EXPECT_EQ(rig.stats().played, 20 + c.played);
  EXPECT_EQ(rig.stats().late, c.late);
  EXPECT_EQ(rig.stats().concealed, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, PlayoutAfterEnd,
    testing::Values(AfterEndCase{"AStragglerSoonAfter", 30ms, 1017, 1, 0, 1},
                    AfterEndCase{"ANewSpurtSoonAfterCountingOn", 60ms, 1026, 30, 30, 0},
                    AfterEndCase{"ANewSpurtAfterAPauseCountingFromZero", 400ms, 0, 30, 30, 0},
                    AfterEndCase{"ANewSpurtAfterAPauseWithinTheOldCount", 400ms, 1005, 30, 30, 0},
                    AfterEndCase{"ANewSpurtAfterAPauseFarAhead", 400ms, 90000, 30, 30, 0}),
    [](const testing::TestParamInfo<AfterEndCase>& info) { return info.param.name; });

// ---- the sender mutes for a moment (push-to-talk released and pressed again)

// The frames muted between two talk spurts of 40 frames.
class PlayoutAfterMute : public testing::TestWithParam<int> {};

TEST_P(PlayoutAfterMute, TheResumedPacketsArePlayedNoneDroppedAsLateNothingConcealed) {
  constexpr int kSpoken = 40;
  const int muted = GetParam();
  const int total = kSpoken + muted + kSpoken;
  // The sender's side: its capture path and outgoing voice, one frame every 10 ms; each packet
  // is sent when it is written.
  test::RecordingWire wire;
  auto sender = voice::OutgoingVoice::create(wire);
  ASSERT_TRUE(sender) << sender.error().message();
  CapturePath capture(480, 1.0, nullptr);
  const voice::Samples speech = voiced(480 * std::size_t(total));
  for (int frame = 0; frame < total; ++frame) {
    wire.setFrame(frame);
    const auto first = speech.begin() + 480 * frame;
    voice::Samples samples(first, first + 480);
    const bool sending = frame < kSpoken || frame >= kSpoken + muted;
    capture.processOutgoing(samples, sending, sender->get());
  }
  wire.setFrame(total);
  (*sender)->finish();
  const std::vector<test::WirePacket> packets = wire.packets();
  ASSERT_EQ(packets.size(), std::size_t(2 * kSpoken + 2));  // each spurt with its end mark

  PlayoutRig rig;
  for (const test::WirePacket& packet : packets) {
    rig.arrive(rig.sentAt(packet.writtenAtFrame) + 1ms, packet.sequence, packet.opus, packet.last);
  }
  rig.runOut();
  EXPECT_EQ(rig.stats().late, 0U);
  EXPECT_EQ(rig.stats().played, packets.size());
  EXPECT_EQ(rig.stats().concealed, 0U);
  EXPECT_EQ(rig.stats().spurts, 2U);
}

INSTANTIATE_TEST_SUITE_P(Mutes, PlayoutAfterMute, testing::Values(6, 10),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param * 10) + "ms";
                         });

// ---- the delay follows the jitter

// Speech-like Opus packets of `frames` 10 ms frames each (20, 40, 60 ms packets), as a client
// that sends longer packets makes them.
Packets encodeLongPackets(const voice::Samples& signal, int frames) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  Packets packets;
  if (encoder == nullptr) return packets;
  const std::size_t size = 480 * std::size_t(frames);
  for (std::size_t at = 0; at + size <= signal.size(); at += size) {
    std::vector<std::uint8_t> packet(1500);
    const int bytes = opus_encode(encoder, signal.data() + at, int(size), packet.data(), 1500);
    if (bytes <= 0) break;
    packet.resize(std::size_t(bytes));
    packets.push_back(std::move(packet));
  }
  opus_encoder_destroy(encoder);
  return packets;
}

// A stretch of jitter makes the delay grow at once; once the link is clean for long, it
// shrinks back, and the audio it skips is really left out (the delay could not fall
// otherwise). Packets of 1, 2, 4 and 6 frames.
class PlayoutDelay : public testing::TestWithParam<int> {};

TEST_P(PlayoutDelay, GrowsWithJitterAtOnceAndShrinksBackSlowlyLeavingTheSkippedAudioOut) {
  const int frames = GetParam();
  const auto period = frames * 10ms;
  const int clean = 3000 / (10 * frames), jittery = 3000 / (10 * frames),
            cleanAgain = 12000 / (10 * frames);
  const int total = clean + jittery + cleanAgain;
  const Packets packets = encodeLongPackets(voiced(480 * std::size_t(frames * total)), frames);
  ASSERT_EQ(packets.size(), std::size_t(total));
  PlayoutRig rig;
  std::mt19937 random(3);
  std::uniform_int_distribution<int> jitter(0, 40);
  const auto sentAt = [&](int i) { return rig.sentAt(0) + i * period; };
  for (int i = 0; i < total; ++i) {
    const bool isJittery = i >= clean && i < clean + jittery;
    const auto delay = 1ms + (isJittery ? std::chrono::milliseconds(jitter(random)) : 0ms);
    rig.arrive(sentAt(i) + delay, std::int64_t(i) * frames, packets[std::size_t(i)],
               i == total - 1);
  }
  rig.runOut();

  const double before = rig.meanDelayMs(sentAt(clean - 100 / frames), sentAt(clean));
  const double justAfter =
      rig.meanDelayMs(sentAt(clean + jittery), sentAt(clean + jittery + 50 / frames));
  const double longAfter = rig.meanDelayMs(sentAt(total - 100 / frames), sentAt(total));
  RecordProperty("delays_ms", std::to_string(before) + " " + std::to_string(justAfter) + " " +
                                  std::to_string(longAfter));
  EXPECT_LE(before, 10 * frames + 2);  // the run comes 2 ms before the read it prepares
  EXPECT_GE(justAfter, before + 20);   // grown to cover the jitter, and still there
  // Shrunk back once the link was clean for long (within a frame for the longer packets, whose
  // audio waits in the queue by how the device's reads fall on them).
  EXPECT_LE(longAfter, before + (frames == 1 ? 5 : 12));
  EXPECT_GT(rig.stats().skipped, 0U);
  // What was played is what came, less what was skipped, plus what was concealed (the
  // concealment counts whole frames; an insertion may be shorter): never more.
  const std::size_t sent = 480 * std::size_t(frames * total);
  const std::size_t heard = trimmed(rig.played()).size();
  EXPECT_LE(heard, sent - rig.stats().skipped + 480 * rig.stats().concealed + 480);
  EXPECT_GE(heard + 480 * 10, sent - rig.stats().skipped);
}

// The lengths of the sounding stretches of the audio, in samples: runs of 120-sample windows
// louder than a whisper, from the first to the last.
std::vector<std::size_t> soundingStretches(const voice::Samples& samples) {
  constexpr std::size_t kWindow = 120;
  std::vector<std::size_t> stretches;
  std::size_t run = 0;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    const double rms = std::sqrt(energy(std::span(samples).subspan(at, kWindow)) / double(kWindow));
    if (rms > 300) {
      run += kWindow;
    } else if (run > 0) {
      stretches.push_back(run);
      run = 0;
    }
  }
  if (run > 0) stretches.push_back(run);
  return stretches;
}

// Words of 300 ms between pauses of 200 ms: when the delay shrinks back after a jittery
// stretch, what it leaves out comes out of the pauses, and every word is played whole.
// A lost packet is concealed as soon as the one after it is here, not waited for until the
// device's next read runs low: otherwise every loss holds the packets behind it back, and
// with one packet in five lost the delay climbs. A device of uneven pages (960 and 2048
// samples) leaves the most room for such a wait.
TEST(PlayoutLosses, ALostPacketIsConcealedOnceTheNextIsHereAndTheDelayStaysPut) {
  constexpr int kTotal = 2000;
  const test::OpusSpeech speech = test::encodeSpeech(voiced(480 * kTotal));
  PlayoutRig rig(std::vector<std::size_t>{960, 2048});
  std::mt19937 random(7);
  std::bernoulli_distribution lost(0.2);
  for (int i = 0; i < kTotal; ++i) {
    if (i > 0 && i + 1 < kTotal && lost(random)) continue;
    rig.arrive(rig.sentAt(i) + 1ms, i, speech.packets[std::size_t(i)], i == kTotal - 1);
  }
  rig.runOut();
  EXPECT_EQ(rig.stats().late, 0U);
  const double early = rig.meanDelayMs(rig.sentAt(100), rig.sentAt(300));
  const double late = rig.meanDelayMs(rig.sentAt(kTotal - 200), rig.sentAt(kTotal));
  RecordProperty("delays_ms", std::to_string(early) + " " + std::to_string(late));
  EXPECT_LT(late, early + 10);
}

TEST(PlayoutDelayShrink, ShortensThePausesNotTheWords) {
  constexpr int kWordFrames = 30, kPauseFrames = 20, kWords = 40, kJitteryFrames = 300;
  voice::Samples signal;
  for (int word = 0; word < kWords; ++word) {
    const voice::Samples sound = voiced(480 * kWordFrames);
    signal.insert(signal.end(), sound.begin(), sound.end());
    signal.insert(signal.end(), 480 * kPauseFrames, 0);
  }
  const test::OpusSpeech speech = test::encodeSpeech(signal);
  const int total = static_cast<int>(speech.packets.size());
  PlayoutRig rig;
  std::mt19937 random(5);
  std::uniform_int_distribution<int> jitter(0, 40);
  for (int i = 0; i < total; ++i) {
    const auto delay = 1ms + (i < kJitteryFrames ? std::chrono::milliseconds(jitter(random)) : 0ms);
    rig.arrive(rig.sentAt(i) + delay, i, speech.packets[std::size_t(i)], i == total - 1);
  }
  rig.runOut();
  ASSERT_GT(rig.stats().skipped, 0U);  // the delay did shrink

  // Each word sounds as a few stretches (its envelope dips where the codec makes it dip): its
  // body, the longest, and short ones, the same for every word. A word whose stretches around
  // its body are as sent has its body as sent too; a skip of whole frames inside it would
  // shorten the body alone. (Where audio was concealed, the stretches around it differ.) The
  // stretches are taken from a word in the middle of what was sent.
  const std::vector<std::size_t> sent = soundingStretches(speech.decoded);
  std::vector<std::size_t> bodies;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] >= 480 * kWordFrames / 2) bodies.push_back(i);
  }
  ASSERT_GE(bodies.size(), std::size_t(kWords - 1));
  const std::size_t middle = bodies[bodies.size() / 2];
  ASSERT_TRUE(middle >= 2 && middle + 2 < sent.size());
  const double body = double(sent[middle]);
  const std::vector<std::size_t> played = soundingStretches(rig.played());
  const auto near = [](std::size_t length, std::size_t expected) {
    return std::abs(double(length) - double(expected)) <= 120;
  };
  int wordsSeen = 0;
  for (std::size_t i = 2; i + 2 < played.size(); ++i) {
    if (!near(played[i - 2], sent[middle - 2]) || !near(played[i - 1], sent[middle - 1]) ||
        !near(played[i + 1], sent[middle + 1]) || !near(played[i + 2], sent[middle + 2])) {
      continue;
    }
    ++wordsSeen;
    EXPECT_NEAR(double(played[i]), body, 120.0) << "stretch " << i;
  }
  EXPECT_GT(wordsSeen, kWords / 2);
}

INSTANTIATE_TEST_SUITE_P(PacketLengths, PlayoutDelay, testing::Values(1, 2, 4, 6),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param * 10) + "msPackets";
                         });

// A packet that comes a few ms late after the link was jittery is waited for (the delay grew
// and has not yet shrunk back): it is played, not concealed and then dropped.
class PlayoutLateAfterLateness : public testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(PlayoutLateAfterLateness, IsPlayedNotConcealed) {
  constexpr int kJittery = 150, kClean = 100, kTotal = kJittery + kClean + 50;
  const test::OpusSpeech speech = test::encodeSpeech(voiced(480 * kTotal));
  PlayoutRig rig;
  std::mt19937 random(5);
  std::uniform_int_distribution<int> jitter(0, 20);
  constexpr int kLate = kJittery + kClean;  // the packet that comes late
  for (int i = 0; i < kTotal; ++i) {
    auto delay = 1ms + (i < kJittery ? std::chrono::milliseconds(jitter(random)) : 0ms);
    if (i == kLate) delay += GetParam();
    rig.arrive(rig.sentAt(i) + delay, i, speech.packets[std::size_t(i)], i == kTotal - 1);
  }
  rig.runUntil(rig.sentAt(kLate) - 5ms);
  const PlayoutStats before = rig.stats();
  rig.runOut();
  EXPECT_EQ(rig.stats().late, before.late);
  EXPECT_EQ(rig.stats().concealed, before.concealed);
}

INSTANTIATE_TEST_SUITE_P(Lateness, PlayoutLateAfterLateness, testing::Values(3ms, 6ms, 9ms),
                         [](const testing::TestParamInfo<std::chrono::milliseconds>& info) {
                           return std::to_string(info.param.count()) + "msLate";
                         });

// ---- the device's clock against the sender's

// Two minutes of one continuous spurt to a device whose clock runs fast or slow, taking even
// reads or the uneven pages of a sound server: the device sets the pace, so the speaker's
// queue in the mix stays where it was, the jitter buffer takes up the difference, and no read
// comes up short. (bench_jitter runs the hour.)
struct DriftCase {
  const char* name;
  double ppm;
  std::vector<std::size_t> reads;
  // Reads that keep to no grid: one may come before the next run while a missing packet is
  // waited for, and find too little. Waiting keeps the sound whole far more often than
  // concealing at once would, so such a read is let be; a read that finds too little while the
  // audio it needs had come is not.
  bool offGrid = false;
};

class PlayoutDrift : public testing::TestWithParam<DriftCase> {};

TEST_P(PlayoutDrift, TheSpeakersQueueStaysPutAndNoReadComesUpShort) {
  const DriftCase& device = GetParam();
  const fixtures::DriftFigures figures =
      fixtures::runDrift(device.ppm, std::chrono::minutes(2), device.reads);
  ASSERT_GT(figures.reads, 2000U);
  EXPECT_EQ(figures.shortWhileBuffered, 0U);
  if (!device.offGrid) {
    EXPECT_EQ(figures.shortReads, 0U);
  }
  // Within one step of 10 ms above what a read takes: what plays until it comes (the run
  // comes 2 ms before it) and the most a read took beyond what had played before it; and a
  // step more while a shrink of the delay owes it (a steady tone has no quiet frame to take
  // it out of at once).
  const std::size_t largest = *std::max_element(device.reads.begin(), device.reads.end());
  const std::size_t smallest = *std::min_element(device.reads.begin(), device.reads.end());
  EXPECT_LT(figures.mostQueued, 2 * largest - smallest + 2 * 480U + 96U + 48U);
  // Packets wait for a large read's burst of steps: a step's worth each, and one more.
  EXPECT_LE(figures.mostBuffered, largest / 480U + 2U);
  // The difference is taken up by the jitter buffer, 120 ms over two minutes at 1000 ppm: a
  // slow device's surplus is skipped; a fast device's want is concealed, a packet or a few
  // dropped as late each time before the buffer's delay grows.
  const double driftMs = std::abs(device.ppm) * 1e-6 * 120'000.0;
  if (largest > 960U) {
    // A device that takes 43 ms at once is jitter of that much to the buffer, which trades
    // a packet late in a few hundred for the delay it would take to have none.
    EXPECT_LE(double(figures.stats.late), double(figures.stats.played) / 200);
  } else if (device.ppm < 0) {
    EXPECT_NEAR(double(figures.stats.skipped) / 48.0, driftMs, 20.0);
  } else {
    EXPECT_LE(double(figures.stats.late), driftMs / 2 + 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PlayoutDrift,
    testing::Values(DriftCase{"Slow1000ppm", -1000.0, {480}},
                    DriftCase{"Slow100ppm", -100.0, {480}}, DriftCase{"Fast100ppm", 100.0, {480}},
                    DriftCase{"Fast1000ppm", 1000.0, {480}},
                    // A pipe's pages of 10.7 ms, met by requests of 512 and 480 samples in turn.
                    DriftCase{"PagesOf512And480Slow100ppm", -100.0, {512, 480}},
                    // A pipe's pages of 42.7 ms, met by requests of 2048 and 960 samples.
                    DriftCase{"PagesOf2048And960Fast100ppm", 100.0, {2048, 960}},
                    // Requests that keep to no grid: 734 samples 10.7 ms after the last, 960
                    // after 15.3 ms (taking more than played meanwhile), 512 after 20 ms.
                    DriftCase{"RequestsOffTheGridSlow100ppm", -100.0, {512, 734, 960}, true},
                    DriftCase{"RequestsOffTheGridFast1000ppm", 1000.0, {512, 734, 960}, true}),
    [](const testing::TestParamInfo<DriftCase>& info) { return info.param.name; });

}  // namespace
}  // namespace parlotta::audio
