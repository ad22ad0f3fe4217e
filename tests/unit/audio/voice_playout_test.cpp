// One speaker's playout through the playback path, in simulated time: the packets of a talk
// spurt arrive as a crafted network delivers them, the receive thread runs the path's timer
// when asked, and a device takes 480 samples every 10 ms.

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
#include "fixtures/received_voice.h"
#include "paths_test_support.h"
#include "recording_wire.h"
#include "voice/outgoing_voice.h"

namespace parlotta::audio {
namespace {

using namespace std::chrono_literals;
using Packets = std::vector<std::vector<std::uint8_t>>;
using TimePoint = Clock::time_point;

constexpr std::uint32_t kSpeaker = 1;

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

// The receive thread and the device around one playback path.
class PlayoutRig {
 public:
  // The device takes `readSamples` at a time, at the rate they play.
  explicit PlayoutRig(std::size_t readSamples = 480)
      : start_(clock_.now()),
        nextRead_(start_ + 7300us),
        readSamples_(readSamples),
        readPeriod_(std::chrono::microseconds(readSamples * 1'000'000 / 48'000)) {}

  // When the packet with this sequence number is sent: one every 10 ms.
  TimePoint sentAt(std::int64_t frame) const { return start_ + frame * 10ms; }
  void arrive(TimePoint at, std::int64_t sequence, const std::vector<std::uint8_t>& packet,
              bool last = false) {
    arrivals_.emplace(at, Arrival{sequence, packet, last});
  }
  // Each packet one millisecond after it is sent; the frames counted from `first`.
  void arriveInOrder(const Packets& packets, std::int64_t first = 0, TimePoint from = {}) {
    if (from == TimePoint{}) from = start_;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      arrive(from + std::int64_t(i) * 10ms + 1ms, first + std::int64_t(i), packets[i],
             i + 1 == packets.size());
    }
  }

  // Runs the receive thread and the device until the instant.
  void runUntil(TimePoint until) {
    for (TimePoint now = clock_.now(); now < until; now += 100us) {
      clock_.set(now);
      bool batch = false;
      while (!arrivals_.empty() && arrivals_.begin()->first <= now) {
        const Arrival& a = arrivals_.begin()->second;
        path_.onVoice(fixtures::receivedVoice(kSpeaker, "speaker", a.sequence, a.packet, a.last));
        arrivals_.erase(arrivals_.begin());
        notePlayed();
        batch = true;
      }
      // After a batch of voice, and at the deadline the path asked for (the socket's wait
      // rounds it up to a millisecond).
      if (batch || now >= timer_) {
        timer_ = path_.onTimer();
        if (timer_ != TimePoint::max())
          timer_ = std::chrono::ceil<std::chrono::milliseconds>(timer_);
        notePlayed();
      }
      if (now >= nextRead_) {
        std::vector<std::byte> output(test::playedBytes(readSamples_));
        path_.onPlayback(output);
        const voice::Samples samples = test::fromCentredBytes(output);
        played_.insert(played_.end(), samples.begin(), samples.end());
        nextRead_ += readPeriod_;
      }
    }
  }
  void runFor(std::chrono::nanoseconds span) { runUntil(clock_.now() + span); }
  void runOut() {
    const TimePoint last = arrivals_.empty() ? clock_.now() : arrivals_.rbegin()->first;
    runUntil(last + 500ms);
  }

  TimePoint now() const { return clock_.now(); }
  const voice::Samples& played() const { return played_; }
  PlayoutStats stats() { return path_.playoutStats(kSpeaker).value_or(stats_); }
  // The delay of each packet as it was played, with when it was played.
  // How many whole 10 ms frames the buffer held a packet for, from its playout delay.
  static long framesHeld(std::chrono::nanoseconds delay) { return long(delay / 10ms); }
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
  struct Arrival {
    std::int64_t sequence;
    std::vector<std::uint8_t> packet;
    bool last;
  };
  class SetClock final : public Clock {
   public:
    time_point now() const override { return time_point(std::chrono::nanoseconds(ticks_.load())); }
    void set(time_point at) { ticks_ = at.time_since_epoch().count(); }

   private:
    std::atomic<std::int64_t> ticks_{std::chrono::nanoseconds(1h).count()};
  };

  void notePlayed() {
    if (auto stats = path_.playoutStats(kSpeaker)) {
      if (stats->played != stats_.played) delays_.emplace_back(clock_.now(), stats->delay);
      stats_ = *stats;
    }
  }

  SetClock clock_;
  PlaybackPath path_{1.0, nullptr, clock_};
  TimePoint start_;
  TimePoint nextRead_;
  std::size_t readSamples_;
  std::chrono::microseconds readPeriod_;
  TimePoint timer_ = TimePoint::max();
  std::multimap<TimePoint, Arrival> arrivals_;
  voice::Samples played_;
  PlayoutStats stats_;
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
  EXPECT_EQ(trimmed(rig.played()), trimmed(speech.decoded));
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

TEST(Playout, TheDelayGrowsWithJitterAtOnceAndShrinksBackSlowly) {
  constexpr int kClean = 300, kJittery = 300, kCleanAgain = 1200;
  constexpr int kTotal = kClean + kJittery + kCleanAgain;
  const test::OpusSpeech speech = test::encodeSpeech(voiced(480 * kTotal));
  PlayoutRig rig;
  std::mt19937 random(3);
  std::uniform_int_distribution<int> jitter(0, 40);
  for (int i = 0; i < kTotal; ++i) {
    const bool jittery = i >= kClean && i < kClean + kJittery;
    const auto delay = 1ms + (jittery ? std::chrono::milliseconds(jitter(random)) : 0ms);
    rig.arrive(rig.sentAt(i) + delay, i, speech.packets[std::size_t(i)], i == kTotal - 1);
  }
  rig.runOut();

  const auto at = [&](int frame) { return rig.sentAt(frame); };
  const double clean = rig.meanDelayMs(at(kClean - 100), at(kClean));
  const double justAfter = rig.meanDelayMs(at(kClean + kJittery), at(kClean + kJittery + 50));
  const double longAfter = rig.meanDelayMs(at(kTotal - 100), at(kTotal));
  RecordProperty("delays_ms", std::to_string(clean) + " " + std::to_string(justAfter) + " " +
                                  std::to_string(longAfter));
  EXPECT_LE(clean, 10);
  EXPECT_GE(justAfter, clean + 20);  // grown to cover the jitter, and still there
  EXPECT_LE(longAfter, clean + 5);   // shrunk back once the link was clean for long
}

}  // namespace
}  // namespace parlotta::audio
