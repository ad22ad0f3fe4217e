#include "audio/playback.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "paths_test_support.h"

namespace parlotta::audio {
namespace {

using std::chrono::milliseconds;
using test::fromBytes;
using test::Report;
using test::squareWave;

constexpr const char* kAnnUuid = "2f1e0d9c-8b7a-4654-9321-0fedcba98765";
constexpr std::uint32_t kAnn = 1;
constexpr std::uint32_t kBob = 2;

class PlaybackPathTest : public testing::Test {
 protected:
  static const char* idOf(std::uint32_t sender) { return sender == kAnn ? kAnnUuid : "Bob"; }
  // One decoded packet of a remote user, as the voice client's receive thread hands it over.
  static void deliver(PlaybackPath& path, std::uint32_t sender, const voice::Samples& samples,
                      bool last = false) {
    path.onVoice(voice::VoiceFrame{sender, idOf(sender), samples, last});
  }
  static voice::Samples play(PlaybackPath& path, std::size_t frames) {
    std::vector<std::byte> output(frames * 2, std::byte{0x55});
    path.onPlayback(output);
    return fromBytes(output);
  }
  static std::size_t falseReports(const std::vector<Report>& reports) {
    return static_cast<std::size_t>(
        std::count_if(reports.begin(), reports.end(), [](const Report& r) { return !r.speaking; }));
  }

  test::ManualClock clock;
  test::SpeakingRecorder recorder;
};

TEST_F(PlaybackPathTest, TwoUsersAtOnceAreMixedWithTheirGains) {
  PlaybackPath path(2.0, recorder.sink(), clock);
  path.setUserVolume(kAnnUuid, 3.0);
  path.setUserVolume("Bob", 0.5);
  deliver(path, kAnn, voice::Samples(480, 1000));  // x 6
  deliver(path, kBob, voice::Samples(960, 2000));  // x 1, in 20 ms
  voice::Samples expected(480, 8000);
  expected.resize(960, 2000);
  EXPECT_EQ(play(path, 960), expected);
  EXPECT_EQ(play(path, 480), voice::Samples(480, 0));

  path.setSpeakerVolume(0.0);  // means 1
  path.setUserVolume(kAnnUuid, 0.0);
  deliver(path, kAnn, voice::Samples(480, 1000));
  deliver(path, kBob, voice::Samples(480, 30000));
  deliver(path, kBob, voice::Samples(480, 30000));
  voice::Samples later(480, 15000);
  later.resize(960, 15000);
  EXPECT_EQ(play(path, 960), later);
}

TEST_F(PlaybackPathTest, ResetEmptiesEveryUsersQueue) {
  PlaybackPath path(1.0, recorder.sink(), clock);
  deliver(path, kAnn, voice::Samples(4800, 1000));
  deliver(path, kBob, voice::Samples(4800, 1000));
  path.reset();
  EXPECT_EQ(play(path, 480), voice::Samples(480, 0));
  deliver(path, kBob, voice::Samples(480, 5));
  EXPECT_EQ(play(path, 480), voice::Samples(480, 5));
}

TEST_F(PlaybackPathTest, WhatAnEndedVoiceQueuedIsStillPlayedThenItLeavesTheMix) {
  PlaybackPath path(1.0, recorder.sink(), clock);
  deliver(path, kAnn, voice::Samples(480, 77));
  path.onVoiceEnd(kAnn);
  EXPECT_EQ(path.speakerCount(), 0U);
  EXPECT_EQ(play(path, 480), voice::Samples(480, 77));
  path.onTimer();
  EXPECT_EQ(path.mixedVoiceCount(), 0U);
  EXPECT_EQ(play(path, 480), voice::Samples(480, 0));

  // The same user speaking again is served as well.
  deliver(path, kAnn, voice::Samples(480, 78));
  EXPECT_EQ(play(path, 480), voice::Samples(480, 78));
}

struct SilenceCase {
  const char* name;
  bool endMark;  // the last packet carries the end-of-transmission flag
};

class PlaybackSilence : public PlaybackPathTest, public testing::WithParamInterface<SilenceCase> {};

TEST_P(PlaybackSilence, AUserWhoStopsSendingIsReportedSilentExactlyOnceWhenTheTimerRuns) {
  PlaybackPath path(1.0, recorder.sink(), clock);
  EXPECT_EQ(path.onTimer(), Clock::time_point::max());  // nobody to evaluate
  for (int i = 0; i < 30; ++i) {
    clock.advance(milliseconds(10));
    deliver(path, kAnn, squareWave(480, 1000), GetParam().endMark && i == 29);
  }
  ASSERT_FALSE(recorder.reports().empty());
  EXPECT_TRUE(recorder.reports().back().speaking);

  // Nothing more arrives: the timer runs whenever the path asks, and reports the silence once
  // the hold has run out.
  for (int runs = 0; runs < 20; ++runs) {
    const Clock::time_point next = path.onTimer();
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
  PlaybackPath path(1.0, recorder.sink(), clock);
  for (int i = 0; i <= 10; ++i) {  // 100 ms after the first packets: one evaluation
    deliver(path, kAnn, squareWave(480, 1000));
    deliver(path, kBob, squareWave(480, 120));
    clock.advance(milliseconds(10));
  }
  path.onVoiceEndAll();
  path.onVoiceEndAll();  // a second end adds nothing
  const std::vector<Report> reports = recorder.reports();
  EXPECT_EQ(reports, (std::vector<Report>{{kAnnUuid, true, 1.0F}, {kAnnUuid, false, 0.0F}}));
}

TEST_F(PlaybackPathTest, AnIdThatArrivesBetweenPacketsIsUsedForTheNextReport) {
  PlaybackPath path(1.0, recorder.sink(), clock);
  path.onVoice(voice::VoiceFrame{kAnn, "Ann", squareWave(480, 1000), false});
  path.onVoiceIdentity(kAnn, kAnnUuid);  // the comment with the avatar UUID came
  path.onVoiceIdentity(99, "nobody");    // a user who never spoke: nothing to do
  for (int i = 0; i < 10; ++i) {
    clock.advance(milliseconds(10));
    path.onVoice(voice::VoiceFrame{kAnn, "", squareWave(480, 1000), false});
  }
  path.onVoiceEnd(kAnn);
  EXPECT_EQ(recorder.reports(),
            (std::vector<Report>{{kAnnUuid, true, 1.0F}, {kAnnUuid, false, 0.0F}}));
}

TEST_F(PlaybackPathTest, NoSampleIsLostOrRepeatedWhileTheDeviceMixesConcurrently) {
  PlaybackPath path(1.0, recorder.sink());
  std::atomic<std::int64_t> playedSum{0};
  std::jthread device([&](std::stop_token stop) {
    std::vector<std::byte> output(2 * 441);  // a period that is no multiple of the packets
    while (!stop.stop_requested()) {
      path.onPlayback(output);
      const voice::Samples samples = fromBytes(output);
      playedSum += std::accumulate(samples.begin(), samples.end(), std::int64_t{0});
      std::this_thread::yield();
    }
  });
  // One receive thread for every user; users come, speak and leave while the device plays.
  std::jthread receive([&] {
    for (int i = 0; i < 40; ++i) {
      for (std::uint32_t user = 1; user <= 3; ++user) {
        const std::string id = "user" + std::to_string(user);
        path.onVoice(voice::VoiceFrame{
            user, id, voice::Samples(480, static_cast<std::int16_t>(user)), false});
        if (i % 10 == 0) path.setUserVolume(id, 1.0);
      }
      path.onTimer();
    }
    for (std::uint32_t user = 1; user <= 3; ++user) path.onVoiceEnd(user);
  });
  receive.join();
  device.request_stop();
  device.join();
  std::vector<std::byte> rest(2 * 48000 * 3);
  path.onPlayback(rest);
  const voice::Samples tail = fromBytes(rest);
  const std::int64_t total = playedSum + std::accumulate(tail.begin(), tail.end(), std::int64_t{0});
  EXPECT_EQ(total, 40 * 480 * (1 + 2 + 3));
}

}  // namespace
}  // namespace parlotta::audio
