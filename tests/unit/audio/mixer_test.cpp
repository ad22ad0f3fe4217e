#include "audio/mixer.h"

#include <gtest/gtest.h>

#include <vector>

#include "paths_test_support.h"

namespace parlotta::audio {
namespace {

using std::chrono::milliseconds;

const Clock::time_point kNow = Clock::time_point{} + std::chrono::hours(1);

voice::Samples constant(std::size_t count, std::int16_t value) {
  return voice::Samples(count, value);
}

voice::Samples mix(Mixer& mixer, std::size_t frames) {
  std::vector<std::byte> output(test::playedBytes(frames), std::byte{0x55});
  mixer.mixInto(output);
  return test::fromCentredBytes(output);
}

struct SumCase {
  std::int16_t first;
  std::int16_t second;
  std::int16_t mixed;
};

class MixerSum : public testing::TestWithParam<SumCase> {};

TEST_P(MixerSum, AddsUsersWithSaturation) {
  const SumCase& c = GetParam();
  Mixer mixer;
  mixer.addVoice()->write(constant(480, c.first));
  mixer.addVoice()->write(constant(480, c.second));
  EXPECT_EQ(mix(mixer, 480), constant(480, c.mixed));
}

INSTANTIATE_TEST_SUITE_P(Samples, MixerSum,
                         testing::Values(SumCase{1000, 2000, 3000}, SumCase{20000, -5000, 15000},
                                         SumCase{30000, 30000, 32767},
                                         SumCase{-30000, -30000, -32768},
                                         SumCase{32767, -32768, -1}, SumCase{-2, 0, -2}));

TEST(Mixer, UsersTalkingAtOnceAreHeardAtOnceEachAtTheirOwnPace) {
  // One user sends 20 ms packets, the other 10 ms ones: after 20 ms of output both are
  // fully played, sample by sample side by side, not one after the other.
  Mixer mixer;
  const auto first = mixer.addVoice();
  const auto second = mixer.addVoice();
  voice::Samples a(960);
  voice::Samples b(960);
  for (std::size_t i = 0; i < 960; ++i) {
    a[i] = static_cast<std::int16_t>(i);
    b[i] = static_cast<std::int16_t>(10000 + i);
  }
  first->write(a);
  second->write(std::span(b).first(480));
  second->write(std::span(b).subspan(480));
  voice::Samples played = mix(mixer, 480);
  const voice::Samples rest = mix(mixer, 480);
  played.insert(played.end(), rest.begin(), rest.end());
  for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ(played[i], a[i] + b[i]) << i;
  EXPECT_EQ(mix(mixer, 480), constant(480, 0));
}

// Both channels of a read, as the device gets them.
struct Channels {
  std::vector<int> left;
  std::vector<int> right;
};
Channels mixStereo(Mixer& mixer, std::size_t frames) {
  std::vector<std::byte> output(test::playedBytes(frames));
  mixer.mixInto(output);
  const voice::Samples both = test::fromBytes(output);
  Channels channels;
  for (std::size_t i = 0; i < frames; ++i) {
    channels.left.push_back(both[2 * i]);
    channels.right.push_back(both[2 * i + 1]);
  }
  return channels;
}

TEST(Mixer, EachVoiceIsPlacedByItsGainsAndMovesWithoutAJump) {
  Mixer mixer;
  const auto right = mixer.addVoice();
  const auto left = mixer.addVoice();
  right->setGains({0.0F, 1.5F});
  left->setGains({0.5F, 0.0F});
  right->write(constant(960, 1000));
  left->write(constant(960, 2000));
  // A new voice plays at its gains from its first sample.
  const Channels first = mixStereo(mixer, 480);
  EXPECT_EQ(first.left, std::vector<int>(480, 1000));
  EXPECT_EQ(first.right, std::vector<int>(480, 1500));

  // The right-hand speaker walks to the left: across the next read its gains move in even
  // steps, then stay.
  right->setGains({1.5F, 0.0F});
  const Channels moving = mixStereo(mixer, 480);
  EXPECT_NEAR(moving.left.front(), 1000 + 3, 1);
  EXPECT_EQ(moving.left.back(), 1000 + 1500);
  EXPECT_NEAR(moving.right.front(), 1500 - 3, 1);
  EXPECT_EQ(moving.right.back(), 0);
  for (std::size_t i = 1; i < 480; ++i) {
    ASSERT_LE(std::abs(moving.left[i] - moving.left[i - 1]), 4) << i;
    ASSERT_LE(std::abs(moving.right[i] - moving.right[i - 1]), 4) << i;
  }
  right->write(constant(480, 1000));
  left->write(constant(480, 2000));
  const Channels settled = mixStereo(mixer, 480);
  EXPECT_EQ(settled.left, std::vector<int>(480, 2500));
  EXPECT_EQ(settled.right, std::vector<int>(480, 0));
}

TEST(Mixer, AShortQueueAddsSilenceForTheRest) {
  Mixer mixer;
  mixer.addVoice()->write(constant(480, 100));
  mixer.addVoice()->write(constant(100, 7));
  mixer.addVoice();  // a user with nothing queued
  voice::Samples expected = constant(100, 107);
  expected.resize(480, 100);
  EXPECT_EQ(mix(mixer, 480), expected);
  EXPECT_EQ(mix(mixer, 480), constant(480, 0));
}

TEST(Mixer, WritesLittleEndianStereoAndFillsATrailingPartOfAFrameWithSilence) {
  Mixer mixer;
  mixer.addVoice()->write(voice::Samples{-2, 0x1234});
  std::vector<std::byte> output(11, std::byte{0x55});
  mixer.mixInto(output);
  EXPECT_EQ(output, (std::vector<std::byte>{std::byte{0xFE}, std::byte{0xFF}, std::byte{0xFE},
                                            std::byte{0xFF}, std::byte{0x34}, std::byte{0x12},
                                            std::byte{0x34}, std::byte{0x12}, std::byte{0x00},
                                            std::byte{0x00}, std::byte{0x00}}));
}

TEST(Mixer, EachVoiceKeepsTheNewestSecond) {
  // Written at once, and written on top of a nearly full second.
  for (const std::size_t before : {0U, 47990U}) {
    Mixer mixer;
    const auto voice = mixer.addVoice();
    voice->write(constant(before, 5));
    voice::Samples samples = constant(before == 0 ? 48001 : 500, 1);
    samples[0] = before == 0 ? 5 : 1;  // the oldest of 48001 is dropped
    voice->write(samples);
    EXPECT_EQ(voice->queued(), 48000U) << before;
    voice::Samples expected = constant(48000, 1);
    if (before > 0) std::fill_n(expected.begin(), 47500, 5);  // 490 of the older ones dropped
    expected.push_back(0);
    EXPECT_EQ(mix(mixer, 48001), expected) << before;
  }
}

TEST(Mixer, ARetiredVoiceIsPlayedOutThenLeavesTheMixAtTheNextTidy) {
  Mixer mixer;
  const auto leaving = mixer.addVoice();
  const auto staying = mixer.addVoice();
  leaving->write(constant(960, 3));
  mixer.retire(leaving);
  EXPECT_EQ(mix(mixer, 480), constant(480, 3));
  mixer.tidy(kNow);
  EXPECT_EQ(mixer.voiceCount(), 2U);
  EXPECT_EQ(mix(mixer, 480), constant(480, 3));
  mixer.retire(staying);  // an empty retired voice leaves at once, the drained one too
  mixer.tidy(kNow);
  EXPECT_EQ(mixer.voiceCount(), 0U);
  EXPECT_EQ(mix(mixer, 480), constant(480, 0));
}

TEST(Mixer, ARetiredVoiceThatNothingReadsLeavesTheMixAfterTheUnreadBound) {
  // A device that reads now and then keeps the retired voice playing for as long as it reads;
  // once it stops (or when it never read), the voice goes a whole unread bound after a tidy
  // last saw it read.
  for (const int readsFor : {0, 10}) {
    Mixer mixer;
    const auto live = mixer.addVoice();
    const auto retired = mixer.addVoice();
    live->write(constant(48000, 1));
    retired->write(constant(48000, 2));
    mixer.retire(retired);
    Clock::time_point now = kNow;
    mixer.tidy(now);
    for (int step = 0; step < readsFor; ++step) {
      now += milliseconds(200);  // two seconds in all, twice the bound
      mix(mixer, 480);
      mixer.tidy(now);
      ASSERT_EQ(mixer.voiceCount(), 2U) << step;
    }
    mixer.tidy(now + Mixer::unreadBound - milliseconds(1));
    EXPECT_EQ(mixer.voiceCount(), 2U) << readsFor;
    mixer.tidy(now + Mixer::unreadBound);
    EXPECT_EQ(mixer.voiceCount(), 1U) << readsFor;
    EXPECT_EQ(mix(mixer, 480), constant(480, 1)) << readsFor;  // the live voice stays
  }
}

TEST(Mixer, ChurnWithNoDeviceReadingKeepsTheVoiceCountBounded) {
  // A server that brings and takes away 2,000 speakers while no device reads: each voice holds
  // samples nobody plays, yet at most retiredBound retired ones stay beside the live ones, and
  // none once the unread bound has passed.
  Mixer mixer;
  std::vector<std::shared_ptr<Mixer::Voice>> live;
  for (int i = 0; i < 64; ++i) {
    live.push_back(mixer.addVoice());
    live.back()->write(constant(960, 1));
  }
  Clock::time_point now = kNow;
  std::size_t most = 0;
  for (int i = 0; i < 2000; ++i) {
    const auto voice = mixer.addVoice();
    voice->write(constant(960, 3));
    mixer.retire(voice);
    mixer.tidy(now);
    most = std::max(most, mixer.voiceCount());
    now += milliseconds(1);
  }
  EXPECT_EQ(most, live.size() + Mixer::retiredBound);
  mixer.tidy(now);
  mixer.tidy(now + Mixer::unreadBound);
  EXPECT_EQ(mixer.voiceCount(), live.size());
}

TEST(Mixer, ResetEmptiesEveryVoiceButKeepsWhatComesAfter) {
  Mixer mixer;
  const auto first = mixer.addVoice();
  const auto second = mixer.addVoice();
  first->write(constant(4800, 9));
  second->write(constant(480, 9));
  mixer.retire(second);
  mixer.reset();
  first->write(constant(10, 4));
  voice::Samples expected = constant(10, 4);
  expected.resize(480, 0);
  EXPECT_EQ(mix(mixer, 480), expected);
  mixer.tidy(kNow);
  EXPECT_EQ(mixer.voiceCount(), 1U);
  EXPECT_EQ(mix(mixer, 480), constant(480, 0));
}

TEST(Mixer, MixesOutputsLongerThanItsScratchSpace) {
  Mixer mixer;
  voice::Samples ramp(10000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i);
  mixer.addVoice()->write(ramp);
  mixer.addVoice()->write(constant(10000, 1));
  const voice::Samples played = mix(mixer, 10000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ASSERT_EQ(played[i], ramp[i] + 1) << i;
}

}  // namespace
}  // namespace parlotta::audio
