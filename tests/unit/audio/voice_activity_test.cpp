/*
 * Drives the own-voice and remote-voice detectors with a hand-moved clock, so each expectation
 * falls on an exact evaluation rather than on real time. Every step advances the clock, feeds
 * samples and then evaluates, and a returned report means there is something to tell listeners,
 * while an empty one means nothing new. Both detectors keep a hold that outlives the last loud
 * evaluation. They differ in the threshold: the own voice is measured against a noise floor that
 * adapts with each evaluation, the remote voice against a fixed rms.
 */
#include "audio/voice_activity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/own_voice_activity.h"
#include "audio/remote_voice_activity.h"
#include "paths_test_support.h"

namespace parlotta::audio {
namespace {

using std::chrono::milliseconds;
using test::ManualClock;

struct LevelCase {
  double rms;
  float level;
};

// The expected levels follow (rms - 30) / 500, limited to the range 0.15 to 1. For example 110
// gives 80 / 500 = 0.16 and 280 gives 250 / 500 = 0.5, while 105 lands exactly on the lower limit
// and 530 on the upper one.
class SpeakingLevel : public testing::TestWithParam<LevelCase> {};

TEST_P(SpeakingLevel, WhileSpeaking) {
  EXPECT_EQ(speakingLevel(true, GetParam().rms), GetParam().level);
  // Without speech the level is zero whatever the rms, so the 0.15 minimum applies to speakers
  // only.
  EXPECT_EQ(speakingLevel(false, GetParam().rms), 0.0F);
}

INSTANTIATE_TEST_SUITE_P(Rms, SpeakingLevel,
                         testing::Values(LevelCase{0, 0.15F}, LevelCase{30, 0.15F},
                                         LevelCase{105, 0.15F}, LevelCase{110, 0.16F},
                                         LevelCase{280, 0.5F}, LevelCase{530, 1.0F},
                                         LevelCase{5000, 1.0F}));

// ---- own voice: adaptive noise floor

// One evaluation of a whole 100 ms of microphone level.
std::optional<SpeakingReport> evaluateOwn(OwnVoiceActivity& activity, ManualClock& clock,
                                          double rms, bool sending = true) {
  clock.advance(kEvaluationPeriod);
  // One sample carrying the squared rms stands for the whole period, because the mean of a single
  // square gives back the same rms.
  activity.add(rms * rms, 1);
  EXPECT_TRUE(activity.due(clock.now()));
  return activity.evaluate(sending, clock.now());
}

TEST(OwnVoiceActivity, EvaluatesOnlyAfterTheEvaluationPeriod) {
  ManualClock clock;
  OwnVoiceActivity activity(clock.now());
  clock.advance(milliseconds(99));
  EXPECT_FALSE(activity.due(clock.now()));
  clock.advance(milliseconds(1));
  EXPECT_TRUE(activity.due(clock.now()));
}

TEST(OwnVoiceActivity, ALevelExactlyTwentyTwoAboveTheUpdatedFloorIsNotSpeech) {
  // From the starting floor of 30 this rms lands exactly on the updated floor + 22.
  const double atThreshold = 30.0 + 22.0 / 0.994;
  {
    ManualClock clock;
    OwnVoiceActivity activity(clock.now());
    EXPECT_FALSE(evaluateOwn(activity, clock, atThreshold));
    // Guards the test itself: if rounding moved the sum off the threshold, the check above would
    // no longer test equality.
    ASSERT_EQ(activity.noiseFloor() + 22.0, atThreshold);
  }
  {
    ManualClock clock;
    OwnVoiceActivity activity(clock.now());
    // The next representable double above the threshold is already speech, and its level is the
    // minimum since (52.1 - 30) / 500 is only about 0.04.
    const auto report = evaluateOwn(activity, clock, std::nextafter(atThreshold, 1000.0));
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->speaking);
    EXPECT_EQ(report->level, 0.15F);
  }
}

TEST(OwnVoiceActivity, HoldsSpeakingFor600msAfterTheLastLoudEvaluation) {
  ManualClock clock;
  OwnVoiceActivity activity(clock.now());
  // Dropping the floor to 0 first makes sure that the zero-level evaluations that follow are quiet
  // and that 280 is clearly loud.
  ASSERT_TRUE(evaluateOwn(activity, clock, 0.0) == std::nullopt);  // floor falls to 0
  std::vector<std::optional<SpeakingReport>> reports;
  reports.push_back(evaluateOwn(activity, clock, 280.0));  // loud: hold to +600 ms
  for (int i = 0; i < 7; ++i) reports.push_back(evaluateOwn(activity, clock, 0.0));

  // Reports at +100..+500 after the loud one (quiet, so level 0.15), false at +600, then none.
  ASSERT_TRUE(reports[0]);
  EXPECT_EQ(*reports[0], (SpeakingReport{true, 0.5F}));
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(reports[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(*reports[static_cast<std::size_t>(i)], (SpeakingReport{true, 0.15F})) << i;
  }
  // The hold's end is exclusive: at exactly +600 ms the speaker is already silent. The change is
  // reported once, so the next quiet evaluation returns nothing.
  ASSERT_TRUE(reports[6]);
  EXPECT_EQ(*reports[6], (SpeakingReport{false, 0.0F}));
  EXPECT_FALSE(reports[7]);
}

// The floor starts 970 below the tone and each evaluation keeps 0.994 of that gap. 970 * 0.994^n
// first drops to 22 or less at n = 630, so the tone stops counting as loud there.
TEST(OwnVoiceActivity, ASteadyToneIsTakenForNoiseAtThe630thEvaluation) {
  ManualClock clock;
  OwnVoiceActivity activity(clock.now());
  int firstSilent = 0;
  int falseReports = 0;
  for (int evaluation = 1; evaluation <= 700; ++evaluation) {
    const auto report = evaluateOwn(activity, clock, 1000.0);
    if (evaluation < 630) {
      ASSERT_GT(1000.0, activity.noiseFloor() + 22.0) << evaluation;
    }
    if (!report) continue;
    if (!report->speaking) {
      ++falseReports;
      if (firstSilent == 0) firstSilent = evaluation;
    }
  }
  // The hold was last extended at evaluation 629 and runs out 600 ms (6 evaluations) later.
  EXPECT_EQ(firstSilent, 635);
  EXPECT_EQ(falseReports, 1);
  // By evaluation 700 the remaining gap is about 14, inside the tolerance.
  EXPECT_NEAR(activity.noiseFloor(), 1000.0, 22.0);
}

TEST(OwnVoiceActivity, WhileNotSendingLoudInputIsNotSpeechButTheFloorAdapts) {
  ManualClock clock;
  OwnVoiceActivity activity(clock.now());
  const auto speaking = evaluateOwn(activity, clock, 500.0);
  ASSERT_TRUE(speaking && speaking->speaking);
  // Muting cuts the hold short for the listener: the false report comes at once, only 100 ms after
  // loud speech. The second muted evaluation has no change to report, yet still moves the floor
  // towards 500.
  const auto muted = evaluateOwn(activity, clock, 500.0, false);
  ASSERT_TRUE(muted);
  EXPECT_EQ(*muted, (SpeakingReport{false, 0.0F}));
  const double floorBefore = activity.noiseFloor();
  EXPECT_FALSE(evaluateOwn(activity, clock, 500.0, false));
  EXPECT_GT(activity.noiseFloor(), floorBefore);
}

TEST(OwnVoiceActivity, AHoldStartedBeforeMuteStillCountsWhenSendingResumes) {
  ManualClock clock;
  OwnVoiceActivity activity(clock.now());
  ASSERT_TRUE(evaluateOwn(activity, clock, 500.0));
  ASSERT_TRUE(evaluateOwn(activity, clock, 0.0, false));   // muted: false
  // The input is silent here, so only the hold kept from before the mute can make this speaking.
  const auto resumed = evaluateOwn(activity, clock, 0.0);  // +200 ms, hold runs to +600
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->speaking);
}

TEST(OwnVoiceActivity, TheFloorFallsAtOnceAndClimbsSlowly) {
  ManualClock clock;
  OwnVoiceActivity activity(clock.now());
  evaluateOwn(activity, clock, 10.0);
  EXPECT_EQ(activity.noiseFloor(), 10.0);
  evaluateOwn(activity, clock, 110.0);
  // A climb takes 0.006 of the difference: 10 + 0.006 * 100 = 10.6. A fall, as from 30 to 10
  // above, is taken over whole.
  EXPECT_DOUBLE_EQ(activity.noiseFloor(), 10.6);
  // So a sudden rise of a bit more than 22 above a quiet room is speech.
  const auto report = evaluateOwn(activity, clock, 10.6 + 23.0);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->speaking);
}

// ---- remote voice: fixed threshold

std::optional<SpeakingReport> evaluateRemote(RemoteVoiceActivity& activity, ManualClock& clock,
                                             const voice::Samples& samples) {
  clock.advance(kEvaluationPeriod);
  activity.add(samples);
  return activity.evaluate(clock.now());
}

// The threshold is strict, so exactly 120 is silence. At 120.5 the level is (120.5 - 30) / 500,
// the same formula as for the own voice.
TEST(RemoteVoiceActivity, Rms120IsNotSpeechAnd120AndAHalfIs) {
  ManualClock clock;
  RemoteVoiceActivity quiet(clock.now());
  EXPECT_FALSE(evaluateRemote(quiet, clock, test::squareWave(480, 120)));
  EXPECT_FALSE(quiet.speaking());

  RemoteVoiceActivity loud(clock.now());
  const auto report = evaluateRemote(loud, clock, test::rms120andAHalf(120));
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (SpeakingReport{true, static_cast<float>(90.5 / 500)}));
}

TEST(RemoteVoiceActivity, HoldAndTheReportWhenTheStreamEnds) {
  ManualClock clock;
  RemoteVoiceActivity activity(clock.now());
  EXPECT_FALSE(activity.end());  // silent stream: nothing at its end
  ASSERT_TRUE(evaluateRemote(activity, clock, test::squareWave(480, 530)));
  for (int i = 1; i <= 5; ++i) {
    const auto report = evaluateRemote(activity, clock, test::squareWave(480, 120));
    ASSERT_TRUE(report) << i;
    EXPECT_TRUE(report->speaking) << i;
  }
  // Ending the stream inside the hold, at +500 ms, must report silence itself, or the viewer would
  // go on showing a speaker whose stream is gone.
  const auto end = activity.end();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (SpeakingReport{false, 0.0F}));
  const auto last = evaluateRemote(activity, clock, test::squareWave(480, 120));
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->speaking);
  // Once silence has been evaluated, another end has nothing to report.
  EXPECT_FALSE(activity.end());
}

// The timeout is how long the caller may wait before the next evaluation matters. Pending samples
// need the rest of their 100 ms period (100 - 30 = 70), otherwise a running hold needs its
// remainder (600 - 250 = 350), and an idle detector returns the full hold.
TEST(RemoteVoiceActivity, QuietTimeoutCoversPendingSamplesThenTheHold) {
  ManualClock clock;
  RemoteVoiceActivity activity(clock.now());
  EXPECT_EQ(activity.quietTimeout(clock.now()), kSpeakingHold);
  clock.advance(milliseconds(30));
  activity.add(test::squareWave(480, 1000));
  EXPECT_EQ(activity.quietTimeout(clock.now()), milliseconds(70));
  clock.advance(milliseconds(70));
  ASSERT_TRUE(activity.evaluate(clock.now()));
  clock.advance(milliseconds(250));
  EXPECT_EQ(activity.quietTimeout(clock.now()), milliseconds(350));
  clock.advance(milliseconds(1000));
  // The hold ran out 650 ms ago, and the result is limited to zero instead of going negative.
  EXPECT_EQ(activity.quietTimeout(clock.now()), milliseconds(0));
  ASSERT_TRUE(activity.evaluate(clock.now()));  // the silence
  EXPECT_EQ(activity.quietTimeout(clock.now()), kSpeakingHold);
}

}  // namespace
}  // namespace parlotta::audio
