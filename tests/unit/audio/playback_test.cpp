#include "audio/playback.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <thread>
#include <vector>

#include "audio/gain.h"
#include "fixtures/received_voice.h"
#include "paths_test_support.h"

namespace parlotta::audio {
namespace {

using std::chrono::milliseconds;

using test::Report;
using test::tone;

constexpr const char* kAnnUuid = "2f1e0d9c-8b7a-4654-9321-0fedcba98765";
constexpr std::uint32_t kAnn = 1;
constexpr std::uint32_t kBob = 2;

class PlaybackPathTest : public testing::Test {
 protected:
  static const char* idOf(std::uint32_t sender) { return sender == kAnn ? kAnnUuid : "Bob"; }
  // One packet of a remote user, as the voice client's receive thread hands it over; each
  // user's packets are numbered in the order they are delivered.
  void deliver(PlaybackPath& path, std::uint32_t sender, const std::vector<std::uint8_t>& packet,
               bool last = false) {
    path.onVoice(fixtures::receivedVoice(sender, idOf(sender), sequences_[sender]++, packet, last));
    path.onTimer();  // as the receive thread runs it after a hand-over
  }
  // Time passes for the playouts: with no device reading, they step on the clock.
  void advance(PlaybackPath& path, milliseconds span) {
    clock.advance(span);
    path.onTimer();
  }
  static voice::Samples play(PlaybackPath& path, std::size_t frames) {
    std::vector<std::byte> output(test::playedBytes(frames), std::byte{0x55});
    path.onPlayback(output);
    return test::fromCentredBytes(output);
  }
  static std::size_t falseReports(const std::vector<Report>& reports) {
    return static_cast<std::size_t>(
        std::count_if(reports.begin(), reports.end(), [](const Report& r) { return !r.speaking; }));
  }
  static voice::Samples part(const voice::Samples& samples, std::size_t from, std::size_t count) {
    return voice::Samples(samples.begin() + static_cast<long>(from),
                          samples.begin() + static_cast<long>(from + count));
  }
  static voice::Samples gained(const voice::Samples& samples, double gain) {
    voice::Samples out(samples.size());
    applyGain(samples, out, gain);
    return out;
  }
  // The saturating sum of the voices, as long as the longest.
  static voice::Samples mixOf(const std::vector<voice::Samples>& voices) {
    std::size_t length = 0;
    for (const auto& voice : voices) length = std::max(length, voice.size());
    std::vector<std::int32_t> sum(length, 0);
    for (const auto& voice : voices) {
      for (std::size_t i = 0; i < voice.size(); ++i) sum[i] += voice[i];
    }
    voice::Samples out(length);
    for (std::size_t i = 0; i < length; ++i) {
      out[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(sum[i], -32768, 32767));
    }
    return out;
  }

  // The clock stands still unless a test moves it; the playouts step on it while no device
  // reads (the reads of a test come at one instant), when the timer runs.
  test::ManualClock clock;
  test::SpeakingRecorder recorder;
  std::map<std::uint32_t, std::int64_t> sequences_;
};

TEST_F(PlaybackPathTest, TwoUsersAtOnceAreMixedWithTheirGains) {
  // Each burst is a talk spurt of its own, with a decoder of its own.
  const test::OpusSpeech ann = test::encodeSpeech(tone(480, 6000));
  const test::OpusSpeech bob = test::encodeSpeech(tone(960, 8000));
  const test::OpusSpeech annAgain = test::encodeSpeech(tone(480, 9000));
  const test::OpusSpeech bobLoud = test::encodeSpeech(tone(960, 30000));

  PlaybackPath path(2.0, recorder.sink(), clock);
  path.setUserVolume(kAnnUuid, 3.0);
  path.setUserVolume("Bob", 0.5);
  deliver(path, kAnn, ann.packets[0], true);  // x 6
  deliver(path, kBob, bob.packets[0]);        // x 1, two packets 10 ms apart
  advance(path, milliseconds(10));
  deliver(path, kBob, bob.packets[1], true);
  advance(path, milliseconds(10));
  EXPECT_EQ(play(path, 960), mixOf({gained(part(ann.decoded, 0, 480), 6.0), bob.decoded}));
  EXPECT_EQ(play(path, 480), voice::Samples(480, 0));

  path.setSpeakerVolume(0.0);  // means 1
  path.setUserVolume(kAnnUuid, 0.0);
  advance(path, milliseconds(10));
  deliver(path, kAnn, annAgain.packets[0], true);
  deliver(path, kBob, bobLoud.packets[0]);
  advance(path, milliseconds(10));
  deliver(path, kBob, bobLoud.packets[1], true);
  advance(path, milliseconds(10));
  EXPECT_EQ(play(path, 960), gained(bobLoud.decoded, 0.5));
}

TEST_F(PlaybackPathTest, ResetEmptiesEveryUsersQueue) {
  const test::OpusSpeech speech = test::encodeSpeech(tone(480 * 11, 5000));
  PlaybackPath path(1.0, recorder.sink(), clock);
  for (std::size_t i = 0; i < 10; ++i) {
    deliver(path, kAnn, speech.packets[i], i == 9);  // Ann is done; Bob goes on
    deliver(path, kBob, speech.packets[i]);
    advance(path, milliseconds(10));
  }
  path.reset();
  EXPECT_EQ(play(path, 480), voice::Samples(480, 0));
  deliver(path, kBob, speech.packets[10]);
  advance(path, milliseconds(10));
  EXPECT_EQ(play(path, 480), part(speech.decoded, 4800, 480));
}

TEST_F(PlaybackPathTest, WhatAnEndedVoiceQueuedIsStillPlayedThenItLeavesTheMix) {
  const test::OpusSpeech speech = test::encodeSpeech(tone(960, 5000));
  PlaybackPath path(1.0, recorder.sink(), clock);
  deliver(path, kAnn, speech.packets[0]);
  path.onVoiceEnd(kAnn);  // what is buffered is played at once
  EXPECT_EQ(path.speakerCount(), 0U);
  EXPECT_EQ(play(path, 480), part(speech.decoded, 0, 480));
  path.onTimer();
  EXPECT_EQ(path.mixedVoiceCount(), 0U);
  EXPECT_EQ(play(path, 480), voice::Samples(480, 0));

  // The same user speaking again is served as well, with a decoder of its own.
  deliver(path, kAnn, speech.packets[0]);
  advance(path, milliseconds(10));
  EXPECT_EQ(play(path, 480), part(speech.decoded, 0, 480));
}

TEST_F(PlaybackPathTest, SpeakersChurningWhileNoDeviceReadsLeaveTheMixBounded) {
  // No playback device reads (a failed render switch, a dead stream): 2,000 speakers come, say
  // something and leave, 5 ms apart. Their voices still hold samples, yet the mix keeps only a
  // bounded number of them, and none once nothing has read them for the unread bound.
  const test::OpusSpeech speech = test::encodeSpeech(tone(960, 5000));
  PlaybackPath path(1.0, recorder.sink(), clock);
  std::size_t most = 0;
  for (std::uint32_t sender = 100; sender < 2100; ++sender) {
    deliver(path, sender, speech.packets[0]);
    deliver(path, sender, speech.packets[1]);
    path.onVoiceEnd(sender);
    path.onTimer();
    most = std::max(most, path.mixedVoiceCount());
    advance(path, milliseconds(5));
  }
  EXPECT_LE(most, Mixer::retiredBound);
  clock.advance(Mixer::unreadBound);
  path.onTimer();
  EXPECT_EQ(path.mixedVoiceCount(), 0U);
}

struct SilenceCase {
  const char* name;
  bool endMark;  // the last packet carries the end-of-transmission flag
};

class PlaybackSilence : public PlaybackPathTest, public testing::WithParamInterface<SilenceCase> {};

TEST_P(PlaybackSilence, AUserWhoStopsSendingIsReportedSilentExactlyOnceWhenTheTimerRuns) {
  const test::OpusSpeech speech = test::encodeSpeech(tone(480 * 30, 1500));
  PlaybackPath path(1.0, recorder.sink(), clock);
  EXPECT_EQ(path.onTimer().next, Clock::time_point::max());  // nobody to evaluate
  for (int i = 0; i < 30; ++i) {
    advance(path, milliseconds(10));
    deliver(path, kAnn, speech.packets[static_cast<std::size_t>(i)], GetParam().endMark && i == 29);
  }
  ASSERT_FALSE(recorder.reports().empty());
  EXPECT_TRUE(recorder.reports().back().speaking);

  // Nothing more arrives: the timer runs whenever the path asks, and reports the silence once
  // the hold has run out.
  for (int runs = 0; runs < 20; ++runs) {
    const Clock::time_point next = path.onTimer().next;
    ASSERT_NE(next, Clock::time_point::max());
    ASSERT_GE(next, clock.now());
    clock.advance(next - clock.now());
  }
  path.onVoiceEndAll();
  const std::vector<Report> reports = recorder.reports();
  EXPECT_EQ(reports.back(), (Report{kAnnUuid, false, 0.0F}));
  EXPECT_EQ(falseReports(reports), 1U);
}

INSTANTIATE_TEST_SUITE_P(Endings, PlaybackSilence,
                         testing::Values(SilenceCase{"EndOfTransmission", true},
                                         SilenceCase{"PacketsJustStop", false}),
                         [](const testing::TestParamInfo<SilenceCase>& info) {
                           return info.param.name;
                         });

TEST_F(PlaybackPathTest, EndingASpeakingVoiceReportsSilenceOnceAndASilentOneNothing) {
  const test::OpusSpeech loud = test::encodeSpeech(tone(480 * 11, 1500));
  const test::OpusSpeech quiet = test::encodeSpeech(tone(480 * 11, 60));
  PlaybackPath path(1.0, recorder.sink(), clock);
  for (std::size_t i = 0; i <= 10; ++i) {  // 100 ms after the first packets: one evaluation
    deliver(path, kAnn, loud.packets[i]);
    deliver(path, kBob, quiet.packets[i]);
    advance(path, milliseconds(10));
  }
  path.onVoiceEndAll();
  path.onVoiceEndAll();  // a second end adds nothing
  const std::vector<Report> reports = recorder.reports();
  EXPECT_EQ(reports, (std::vector<Report>{{kAnnUuid, true, 1.0F}, {kAnnUuid, false, 0.0F}}));
}

TEST_F(PlaybackPathTest, AnIdThatArrivesBetweenPacketsIsUsedForTheNextReport) {
  const test::OpusSpeech speech = test::encodeSpeech(tone(480 * 11, 1500));
  PlaybackPath path(1.0, recorder.sink(), clock);
  path.onVoice(fixtures::receivedVoice(kAnn, "Ann", 0, speech.packets[0], false));
  path.onTimer();
  path.onVoiceIdentity(kAnn, kAnnUuid);  // the comment with the avatar UUID came
  path.onVoiceIdentity(99, "nobody");    // a user who never spoke: nothing to do
  for (std::size_t i = 1; i <= 10; ++i) {
    advance(path, milliseconds(10));
    path.onVoice(
        fixtures::receivedVoice(kAnn, "", static_cast<std::int64_t>(i), speech.packets[i], false));
    path.onTimer();
  }
  path.onVoiceEnd(kAnn);
  EXPECT_EQ(recorder.reports(),
            (std::vector<Report>{{kAnnUuid, true, 1.0F}, {kAnnUuid, false, 0.0F}}));
}

TEST_F(PlaybackPathTest, NoSampleIsLostOrRepeatedWhileTheDeviceMixesConcurrently) {
  std::vector<test::OpusSpeech> speech;
  std::int64_t expected = 0;
  for (int user = 1; user <= 3; ++user) {
    speech.push_back(test::encodeSpeech(tone(40 * 480, 1000.0 * user)));
    for (const std::int16_t s : speech.back().decoded) expected += s;
  }
  PlaybackPath path(1.0, recorder.sink(), clock);
  std::atomic<std::int64_t> playedSum{0};
  std::jthread device([&](std::stop_token stop) {
    std::vector<std::byte> output(test::playedBytes(441));  // no multiple of the packets
    while (!stop.stop_requested()) {
      path.onPlayback(output);
      const voice::Samples samples = test::fromCentredBytes(output);
      playedSum += std::accumulate(samples.begin(), samples.end(), std::int64_t{0});
      std::this_thread::yield();
    }
  });
  // One receive thread for every user; users come, speak and leave while the device plays.
  std::jthread receive([&] {
    for (int i = 0; i < 40; ++i) {
      for (std::uint32_t user = 1; user <= 3; ++user) {
        const std::string id = "user" + std::to_string(user);
        path.onVoice(fixtures::receivedVoice(
            user, id, i, speech[user - 1].packets[static_cast<std::size_t>(i)], false));
        if (i % 10 == 0) path.setUserVolume(id, 1.0);
      }
      path.onTimer();
    }
    for (std::uint32_t user = 1; user <= 3; ++user) path.onVoiceEnd(user);
  });
  receive.join();
  device.request_stop();
  device.join();
  // What is left is read by the next device.
  path.onDeviceClosed();
  std::vector<std::byte> rest(test::playedBytes(48000 * 3));
  path.onPlayback(rest);
  const voice::Samples tail = test::fromCentredBytes(rest);
  const std::int64_t total = playedSum + std::accumulate(tail.begin(), tail.end(), std::int64_t{0});
  EXPECT_EQ(total, expected);
}

}  // namespace
}  // namespace parlotta::audio
