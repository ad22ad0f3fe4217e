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

class PlaybackPathTest : public testing::Test {
 protected:
  // A remote user's stream, announced to the path.
  std::shared_ptr<voice::PacketQueue> announce(PlaybackPath& path, std::uint32_t session,
                                               std::string id) {
    transport->setIdentity(session, std::move(id));
    auto packets = std::make_shared<voice::PacketQueue>();
    path.startIncoming(voice::IncomingStream{transport, session, packets});
    return packets;
  }
  // Hands a packet over and waits until the worker has dealt with it (it takes the next,
  // empty, packet only after that).
  static void deliver(voice::PacketQueue& packets, voice::Samples samples, bool last = false) {
    ASSERT_TRUE(packets.put(voice::VoicePacket{1, std::move(samples), last}));
    ASSERT_TRUE(packets.put(voice::VoicePacket{}));
  }
  static voice::Samples play(PlaybackPath& path, std::size_t frames) {
    std::vector<std::byte> output(frames * 2, std::byte{0x55});
    path.onPlayback(output);
    return fromBytes(output);
  }

  std::shared_ptr<test::IdentityTransport> transport = std::make_shared<test::IdentityTransport>();
  test::SpeakingRecorder recorder;
};

TEST_F(PlaybackPathTest, TwoUsersAtOnceAreMixedWithTheirGains) {
  PlaybackPath path(2.0, recorder.sink());
  path.setUserVolume(kAnnUuid, 3.0);
  path.setUserVolume("Bob", 0.5);
  const auto ann = announce(path, 1, kAnnUuid);
  const auto bob = announce(path, 2, "Bob");
  deliver(*ann, voice::Samples(480, 1000));  // x 6
  deliver(*bob, voice::Samples(960, 2000));  // x 1, in 20 ms
  voice::Samples expected(480, 8000);
  expected.resize(960, 2000);
  EXPECT_EQ(play(path, 960), expected);
  EXPECT_EQ(play(path, 480), voice::Samples(480, 0));

  path.setSpeakerVolume(0.0);  // means 1
  path.setUserVolume(kAnnUuid, 0.0);
  deliver(*ann, voice::Samples(480, 1000));
  deliver(*bob, voice::Samples(480, 30000));
  deliver(*bob, voice::Samples(480, 30000));
  voice::Samples later(480, 15000);
  later.resize(960, 15000);
  EXPECT_EQ(play(path, 960), later);

  ann->close();
  bob->close();
  path.joinIncoming();
}

TEST_F(PlaybackPathTest, ResetEmptiesEveryUsersQueue) {
  PlaybackPath path(1.0, recorder.sink());
  const auto ann = announce(path, 1, kAnnUuid);
  const auto bob = announce(path, 2, "Bob");
  deliver(*ann, voice::Samples(4800, 1000));
  deliver(*bob, voice::Samples(4800, 1000));
  path.reset();
  EXPECT_EQ(play(path, 480), voice::Samples(480, 0));
  deliver(*bob, voice::Samples(480, 5));
  EXPECT_EQ(play(path, 480), voice::Samples(480, 5));
}

TEST_F(PlaybackPathTest, WhatAnEndedStreamQueuedIsStillPlayed) {
  PlaybackPath path(1.0, recorder.sink());
  const auto ann = announce(path, 1, kAnnUuid);
  deliver(*ann, voice::Samples(480, 77));
  ann->close();
  path.joinIncoming();
  EXPECT_EQ(play(path, 480), voice::Samples(480, 77));
  EXPECT_EQ(play(path, 480), voice::Samples(480, 0));

  // A new stream after the join is served as well.
  const auto again = announce(path, 1, kAnnUuid);
  deliver(*again, voice::Samples(480, 78));
  EXPECT_EQ(play(path, 480), voice::Samples(480, 78));
}

struct SilenceCase {
  const char* name;
  bool endMark;  // the last packet carries the end-of-transmission flag
};

class PlaybackSilence : public PlaybackPathTest, public testing::WithParamInterface<SilenceCase> {};

TEST_P(PlaybackSilence, AUserWhoStopsSendingIsReportedSilentExactlyOnce) {
  PlaybackPath path(1.0, recorder.sink());
  const auto ann = announce(path, 1, kAnnUuid);
  const auto speaking = [](const Report& report) { return report.speaking; };
  for (int i = 0; i < 500 && !recorder.waitFor(speaking, std::chrono::seconds(0)); ++i) {
    ASSERT_TRUE(ann->put(voice::VoicePacket{1, squareWave(480, 1000), false}));
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (GetParam().endMark) {
    ASSERT_TRUE(ann->put(voice::VoicePacket{1, squareWave(480, 1000), true}));
  }

  // Nothing more arrives: the silence is reported once the hold has run out.
  EXPECT_TRUE(recorder.waitFor([](const Report& report) { return !report.speaking; }));
  ann->close();
  path.joinIncoming();
  const std::vector<Report> reports = recorder.reports();
  ASSERT_GE(reports.size(), 2U);
  EXPECT_EQ(reports.back(), (Report{kAnnUuid, false, 0.0F}));
  EXPECT_EQ(
      std::count_if(reports.begin(), reports.end(), [](const Report& r) { return !r.speaking; }),
      1);
}

INSTANTIATE_TEST_SUITE_P(Endings, PlaybackSilence,
                         testing::Values(SilenceCase{"EndOfTransmission", true},
                                         SilenceCase{"PacketsJustStop", false}),
                         [](const testing::TestParamInfo<SilenceCase>& info) {
                           return info.param.name;
                         });

TEST_F(PlaybackPathTest, ClosingASpeakingStreamReportsSilenceOnceAndASilentOneNothing) {
  // The clock stands still, so the hold never runs out on its own: only the end reports.
  test::ManualClock clock;
  PlaybackPath path(1.0, recorder.sink(), clock);
  const auto ann = announce(path, 1, kAnnUuid);
  const auto bob = announce(path, 2, "Bob");
  for (int i = 0; i < 10; ++i) {
    clock.advance(milliseconds(10));
    deliver(*ann, squareWave(480, 1000));
    deliver(*bob, squareWave(480, 120));
  }
  ASSERT_TRUE(recorder.waitFor([](const Report& report) { return report.speaking; }));
  ann->close();
  bob->close();
  path.joinIncoming();
  const std::vector<Report> reports = recorder.reports();
  ASSERT_GE(reports.size(), 2U);
  EXPECT_EQ(reports.back(), (Report{kAnnUuid, false, 0.0F}));
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].id, kAnnUuid) << i;
    EXPECT_TRUE(reports[i].speaking) << i;
  }
}

TEST_F(PlaybackPathTest, DestroyingThePathEndsWorkersWhoseStreamsAreStillOpen) {
  std::shared_ptr<voice::PacketQueue> ann;
  {
    PlaybackPath path(1.0, recorder.sink());
    ann = announce(path, 1, kAnnUuid);
    announce(path, 2, "Bob");
    deliver(*ann, voice::Samples(480, 1));
  }
  EXPECT_TRUE(ann->closed());
  EXPECT_FALSE(ann->put(voice::VoicePacket{}));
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
  {
    std::vector<std::jthread> senders;
    for (std::uint32_t user = 1; user <= 3; ++user) {
      const auto packets = announce(path, user, "user" + std::to_string(user));
      senders.emplace_back([&path, packets, user] {
        for (int i = 0; i < 40; ++i) {
          packets->put(voice::VoicePacket{
              user, voice::Samples(480, static_cast<std::int16_t>(user)), false});
          if (i % 10 == 0) path.setUserVolume("user" + std::to_string(user), 1.0);
        }
        packets->close();
      });
    }
  }
  path.joinIncoming();
  device.request_stop();
  device.join();
  std::vector<std::byte> rest(2 * 48000 * 3);
  path.onPlayback(rest);
  const voice::Samples tail = fromBytes(rest);
  const std::int64_t total = playedSum + std::accumulate(tail.begin(), tail.end(), std::int64_t{0});
  EXPECT_EQ(total, 40 * 480 * (1 + 2 + 3));
}

TEST_F(PlaybackPathTest, AStreamWithoutPacketQueueIsIgnored) {
  PlaybackPath path(1.0, recorder.sink());
  path.startIncoming(voice::IncomingStream{transport, 1, nullptr});
  path.joinIncoming();
  EXPECT_EQ(play(path, 480), voice::Samples(480, 0));
}

}  // namespace
}  // namespace parlotta::audio
