#include "audio/incoming_voice.h"

#include <gtest/gtest.h>

#include <vector>

#include "paths_test_support.h"

namespace parlotta::audio {
namespace {

using std::chrono::milliseconds;
using test::Report;
using test::squareWave;

constexpr const char* kUuid = "0b8b5f7c-1a0e-4c56-9d1e-3f4a2b6c7d8e";

class IncomingVoiceTest : public testing::Test {
 protected:
  IncomingVoice makeVoice() { return IncomingVoice(id, gains, *mixed, recorder.sink(), clock); }
  // A packet that arrives as long after the previous one as it lasts, with the id the client
  // knows the user by at that time.
  void receive(IncomingVoice& voice, const voice::Samples& samples, bool last = false) {
    clock.advance(milliseconds(samples.size() / 48));
    voice.setId(id);
    voice.play(samples, last);
  }
  // How long until the voice wants to be evaluated without a packet.
  std::chrono::nanoseconds quietTimeout(const IncomingVoice& voice) const {
    return voice.deadline() - clock.now();
  }
  voice::Samples queued() {
    std::vector<std::byte> out(test::playedBytes(mixed->queued()));
    mixer.mixInto(out);
    return test::fromCentredBytes(out);
  }
  std::vector<Report> falseReports() {
    std::vector<Report> out;
    for (const Report& report : recorder.reports()) {
      if (!report.speaking) out.push_back(report);
    }
    return out;
  }

  test::ManualClock clock;
  PlaybackGains gains{1.0};
  Mixer mixer;
  std::shared_ptr<Mixer::Voice> mixed = mixer.addVoice();
  test::SpeakingRecorder recorder;
  std::string id = kUuid;
};

// ---- gains

struct GainCase {
  const char* name;
  double speaker;
  const char* userKey;  // nullptr: no user gain set
  double user;
  std::int16_t in;
  std::int16_t out;
  const char* userId = kUuid;  // who the user is
};

class IncomingVoiceGain : public IncomingVoiceTest, public testing::WithParamInterface<GainCase> {};

TEST_P(IncomingVoiceGain, AppliesMasterTimesUserGain) {
  const GainCase& c = GetParam();
  gains.setSpeakerVolume(c.speaker);
  if (c.userKey != nullptr) gains.setUserVolume(c.userKey, c.user);
  id = c.userId;
  IncomingVoice voice = makeVoice();
  receive(voice, voice::Samples(480, c.in));
  EXPECT_EQ(queued(), voice::Samples(480, c.out));
}

INSTANTIATE_TEST_SUITE_P(
    Gains, IncomingVoiceGain,
    testing::Values(GainCase{"MasterTwoUserThree", 2.0, kUuid, 3.0, 6000, 32767},
                    GainCase{"MasterTwoUserThreeNegative", 2.0, kUuid, 3.0, -7, -42},
                    GainCase{"UnitGainCopies", 1.0, nullptr, 0.0, -32768, -32768},
                    GainCase{"UserGainZeroSilences", 1.0, kUuid, 0.0, 12000, 0},
                    GainCase{"UserGainWithoutUpperBound", 1.0, kUuid, 10.0, 3000, 30000},
                    GainCase{"MasterZeroMeansOne", 0.0, nullptr, 0.0, 1234, 1234},
                    GainCase{"MasterAboveFourIsFour", 5.0, nullptr, 0.0, 1000, 4000},
                    GainCase{"AnotherIdsGainDoesNotApply", 1.0, "Bob", 3.0, 1000, 1000},
                    GainCase{"EmptyIdIsIgnored", 1.0, "", 3.0, 1000, 1000},
                    GainCase{"EmptyIdIsIgnoredForAUserWithoutId", 1.0, "", 3.0, 1000, 1000, ""}),
    [](const testing::TestParamInfo<GainCase>& info) { return info.param.name; });

TEST_F(IncomingVoiceTest, TheMeterHearsTheSamplesAsReceivedNotAsPlayed) {
  gains.setUserVolume(kUuid, 0.0);
  IncomingVoice voice = makeVoice();
  for (int i = 0; i < 10; ++i) receive(voice, squareWave(480, 280));
  EXPECT_EQ(queued(), voice::Samples(4800, 0));  // silenced, but it still takes its time
  EXPECT_EQ(recorder.reports(), (std::vector<Report>{{kUuid, true, 0.5F}}));
}

TEST_F(IncomingVoiceTest, TheGainKeyFollowsTheUsersCurrentId) {
  // The avatar UUID arrives after the first packets: from then on the user is known by it.
  id = "Bob";
  gains.setUserVolume(kUuid, 2.0);
  IncomingVoice voice = makeVoice();
  receive(voice, voice::Samples(480, 100));
  id = kUuid;
  receive(voice, voice::Samples(480, 100));
  voice::Samples expected(480, 100);
  expected.resize(960, 200);
  EXPECT_EQ(queued(), expected);
}

// ---- voice activity and its reports

TEST_F(IncomingVoiceTest, AnIdThatChangesWhileSpeakingIsReportedSilentUnderTheOldOne) {
  id = "Bob";
  IncomingVoice voice = makeVoice();
  for (int i = 0; i < 10; ++i) receive(voice, squareWave(480, 280));
  id = kUuid;  // the comment with the avatar UUID arrived
  for (int i = 0; i < 10; ++i) receive(voice, squareWave(480, 280));
  voice.onEnd();
  EXPECT_EQ(
      recorder.reports(),
      (std::vector<Report>{
          {"Bob", true, 0.5F}, {"Bob", false, 0.0F}, {kUuid, true, 0.5F}, {kUuid, false, 0.0F}}));
}

class IncomingVoicePacketSize : public IncomingVoiceTest,
                                public testing::WithParamInterface<std::size_t> {};

TEST_P(IncomingVoicePacketSize, PlaysAndMetersEveryFrameLength) {
  const std::size_t size = GetParam();
  IncomingVoice voice = makeVoice();
  std::size_t loud = 0;
  for (std::size_t t = 0; t < 300; t += size / 48) {
    receive(voice, squareWave(size, 1000));
    loud += size;
  }
  for (std::size_t t = 0; t < 660; t += size / 48) receive(voice, voice::Samples(size, 0));

  const voice::Samples played = queued();
  ASSERT_EQ(played.size(), loud + 660 * 48);
  EXPECT_EQ(voice::Samples(played.begin(), played.begin() + static_cast<long>(loud)),
            squareWave(loud, 1000));

  const std::vector<Report> reports = recorder.reports();
  ASSERT_GE(reports.size(), 2U);
  EXPECT_EQ(reports.front(), (Report{kUuid, true, 1.0F}));
  EXPECT_EQ(reports.back(), (Report{kUuid, false, 0.0F}));
  EXPECT_EQ(falseReports().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Samples, IncomingVoicePacketSize, testing::Values(480U, 960U, 2880U));

TEST_F(IncomingVoiceTest, EndOfTransmissionEvaluatesAtOnceAndTheHoldEndReportsSilenceOnce) {
  IncomingVoice voice = makeVoice();
  // A short burst of 40 ms, too short for a packet-driven evaluation, ending the talk spurt.
  receive(voice, squareWave(960, 530));
  receive(voice, squareWave(960, 530), true);
  EXPECT_EQ(recorder.reports(), (std::vector<Report>{{kUuid, true, 1.0F}}));

  // No packet follows: the evaluation is due at the end of the hold.
  EXPECT_EQ(quietTimeout(voice), kSpeakingHold);
  clock.advance(quietTimeout(voice));
  voice.onQuiet();
  EXPECT_EQ(recorder.reports().back(), (Report{kUuid, false, 0.0F}));

  // Later quiet periods and the stream's end add nothing.
  EXPECT_EQ(quietTimeout(voice), kSpeakingHold);
  clock.advance(quietTimeout(voice));
  voice.onQuiet();
  voice.onEnd();
  EXPECT_EQ(recorder.reports().size(), 2U);
}

TEST_F(IncomingVoiceTest, AUserWhoFallsSilentWithoutEndMarkIsReportedSilentOnce) {
  IncomingVoice voice = makeVoice();
  for (int i = 0; i < 25; ++i) receive(voice, squareWave(480, 1000));  // 250 ms, muted after
  ASSERT_EQ(recorder.reports().size(), 2U);
  // The last 50 ms are evaluated when their evaluation is due, 100 ms after the last one.
  EXPECT_EQ(quietTimeout(voice), milliseconds(50));
  clock.advance(quietTimeout(voice));
  voice.onQuiet();
  EXPECT_EQ(recorder.reports().back(), (Report{kUuid, true, 1.0F}));
  // Then the wait runs to the end of the hold, which reports the silence.
  EXPECT_EQ(quietTimeout(voice), kSpeakingHold);
  clock.advance(quietTimeout(voice));
  voice.onQuiet();
  EXPECT_EQ(recorder.reports().back(), (Report{kUuid, false, 0.0F}));
  clock.advance(quietTimeout(voice));
  voice.onQuiet();
  voice.onEnd();
  EXPECT_EQ(falseReports().size(), 1U);
  EXPECT_EQ(recorder.reports().size(), 4U);
}

TEST_F(IncomingVoiceTest, TheStreamEndsWhileSpeakingOrSilent) {
  {
    IncomingVoice voice = makeVoice();
    for (int i = 0; i < 10; ++i) receive(voice, squareWave(480, 1000));
    voice.onEnd();
    EXPECT_EQ(recorder.reports(), (std::vector<Report>{{kUuid, true, 1.0F}, {kUuid, false, 0.0F}}));
  }
  recorder.clear();
  {
    IncomingVoice voice = makeVoice();
    for (int i = 0; i < 10; ++i) receive(voice, squareWave(480, 120));
    voice.onEnd();
    EXPECT_TRUE(recorder.reports().empty());
  }
}

TEST_F(IncomingVoiceTest, ReportsUseTheLastKnownIdAndNeedOne) {
  {
    id.clear();  // neither avatar UUID nor name: played, never reported
    IncomingVoice voice = makeVoice();
    for (int i = 0; i < 10; ++i) receive(voice, squareWave(480, 1000));
    voice.onEnd();
    EXPECT_TRUE(recorder.reports().empty());
    EXPECT_EQ(queued(), squareWave(4800, 1000));
  }
  {
    id = "Bob";
    IncomingVoice voice = makeVoice();
    for (int i = 0; i < 10; ++i) receive(voice, squareWave(480, 280));
    id.clear();  // the user left: the client no longer knows the session
    voice.onEnd();
    EXPECT_EQ(recorder.reports(), (std::vector<Report>{{"Bob", true, 0.5F}, {"Bob", false, 0.0F}}));
  }
}

}  // namespace
}  // namespace parlotta::audio
