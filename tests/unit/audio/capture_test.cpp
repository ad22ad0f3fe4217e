#include "audio/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "audio/voice_activity.h"
#include "paths_test_support.h"
#include "recording_sender.h"

namespace parlotta::audio {
namespace {

using std::chrono::milliseconds;
using test::Report;
using test::squareWave;
using test::toBytes;

class Switch final : public CapturePath::SendSwitch {
 public:
  explicit Switch(bool on) : on_(on) {}
  bool sending() const override {
    ++reads_;
    return on_.load();
  }
  void set(bool on) { on_ = on; }
  int reads() const { return reads_.load(); }

 private:
  std::atomic<bool> on_;
  mutable std::atomic<int> reads_{0};
};

// Samples counting up from `first`, so that order and gaps show.
voice::Samples ramp(std::size_t count, int first) {
  voice::Samples samples(count);
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = static_cast<std::int16_t>(first + static_cast<int>(i));
  return samples;
}

// The capture worker running on a path, sending to a recording sender.
class CaptureRig {
 public:
  explicit CaptureRig(CapturePath& path, CapturePath::SendSwitch& sendSwitch) {
    worker_ = std::jthread([this, &path, &sendSwitch](std::stop_token stop) {
      path.captureLoop(stop, sendSwitch, &sender_);
    });
  }
  ~CaptureRig() {
    worker_.request_stop();
    worker_.join();
  }

  // Waits (bounded, against a hang) until at least `count` frames were sent; all sent so far.
  std::vector<voice::Samples> waitFrames(std::size_t count) {
    while (frames_.size() < count) {
      std::optional<voice::Samples> frame;
      if (sender_.takeFor(std::chrono::seconds(20), frame) != test::RecordingSender::Taken::item)
        break;
      frames_.push_back(std::move(*frame));
    }
    return frames_;
  }

 private:
  test::RecordingSender sender_;
  std::vector<voice::Samples> frames_;
  std::jthread worker_;
};

void capture(CapturePath& path, const voice::Samples& samples) {
  const std::vector<std::byte> bytes = toBytes(samples);
  path.onCapture(bytes);
}

TEST(CapturePath, RegroupsBlocksOfAnySizeIntoFramesInOrder) {
  CapturePath path(480, 1.0, nullptr);
  Switch on(true);
  CaptureRig rig(path, on);
  capture(path, ramp(100, 0));
  capture(path, ramp(700, 100));
  const auto first = rig.waitFrames(1);
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0], ramp(480, 0));
  capture(path, ramp(160, 800));  // completes the second frame from the remainder of 320
  const auto second = rig.waitFrames(2);
  ASSERT_EQ(second.size(), 2U);
  EXPECT_EQ(second[1], ramp(480, 480));

  // Odd block sizes, a block of several frames at once, single samples.
  int next = 960;
  for (const std::size_t size : {1U, 479U, 481U, 1440U, 7U, 1U, 511U}) {
    capture(path, ramp(size, next));
    next += static_cast<int>(size);
  }
  const auto all = rig.waitFrames(8);  // 960 + 2920 samples: 8 whole frames
  ASSERT_EQ(all.size(), 8U);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i], ramp(480, static_cast<int>(480 * i))) << "frame " << i;
  }
}

TEST(CapturePath, ReadsLittleEndianSamplesAndIgnoresAnOddByte) {
  CapturePath path(480, 1.0, nullptr);
  Switch on(true);
  CaptureRig rig(path, on);
  path.onCapture(std::vector<std::byte>{std::byte{0x42}});  // a single byte: nothing
  std::vector<std::byte> block = toBytes(squareWave(480, 0x1234));
  block[0] = std::byte{0xFE};  // the first sample becomes -2
  block[1] = std::byte{0xFF};
  block.push_back(std::byte{0x7F});  // 961 bytes: 480 samples
  path.onCapture(block);
  capture(path, ramp(480, 5000));  // so a stray sample from the odd byte would show
  const auto frames = rig.waitFrames(2);
  ASSERT_EQ(frames.size(), 2U);
  voice::Samples expected = squareWave(480, 0x1234);
  expected[0] = -2;
  EXPECT_EQ(frames[0], expected);
  EXPECT_EQ(frames[1], ramp(480, 5000));
}

TEST(CapturePath, ABlockThatDoesNotFitTheRingWholeIsDropped) {
  CapturePath path(480, 1.0, nullptr);
  constexpr int kFitting = static_cast<int>(CapturePath::kRingSamples / 480);
  for (int block = 0; block <= kFitting; ++block)
    capture(path, voice::Samples(480, static_cast<std::int16_t>(block)));
  Switch on(true);
  CaptureRig rig(path, on);
  ASSERT_EQ(rig.waitFrames(kFitting).size(), static_cast<std::size_t>(kFitting));  // drained
  capture(path, voice::Samples(480, -1));
  const auto frames = rig.waitFrames(kFitting + 1);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFitting + 1));
  for (int block = 0; block < kFitting; ++block) {
    EXPECT_EQ(frames[static_cast<std::size_t>(block)],
              voice::Samples(480, static_cast<std::int16_t>(block)));
  }
  EXPECT_EQ(frames.back(), voice::Samples(480, -1));
}

struct MicGainCase {
  double gain;
  std::int16_t in;  // also sent negated
  std::int16_t out;
  std::int16_t negatedOut;
};

class CaptureMicGain : public testing::TestWithParam<MicGainCase> {};

TEST_P(CaptureMicGain, IsClampedAndAppliedToTheFramesSent) {
  const MicGainCase& c = GetParam();
  CapturePath path(480, 1.0, nullptr);
  path.setMicGain(c.gain);
  Switch on(true);
  CaptureRig rig(path, on);
  voice::Samples frame(480, c.in);
  frame[1] = static_cast<std::int16_t>(-c.in);
  capture(path, frame);
  const auto frames = rig.waitFrames(1);
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0][0], c.out);
  EXPECT_EQ(frames[0][1], c.negatedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Gains, CaptureMicGain,
    testing::Values(MicGainCase{4.0, 10000, 32767, -32768}, MicGainCase{1.5, 101, 151, -151},
                    MicGainCase{0.0, 1000, 1000, -1000}, MicGainCase{-2.0, 1000, 1000, -1000},
                    MicGainCase{4.0, 1000, 4000, -4000}, MicGainCase{4.01, 1000, 4000, -4000},
                    MicGainCase{0.5, 1001, 500, -500}));

TEST(CapturePath, TheStreamGainStartsClampedAndChangesForTheNextFrame) {
  CapturePath path(480, 9.0, nullptr);  // clamped to 4
  Switch on(true);
  CaptureRig rig(path, on);
  capture(path, voice::Samples(480, 100));
  ASSERT_EQ(rig.waitFrames(1).size(), 1U);
  path.setMicGain(2.0);
  capture(path, voice::Samples(480, 100));
  const auto frames = rig.waitFrames(2);
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[0], voice::Samples(480, 400));
  EXPECT_EQ(frames[1], voice::Samples(480, 200));
}

// Reads the switch once per frame and sends the frames it said "on" for.
class AlternatingSwitch final : public CapturePath::SendSwitch {
 public:
  bool sending() const override { return reads_++ % 2 == 0; }

 private:
  mutable std::atomic<int> reads_{0};
};

TEST(CapturePath, TheSendSwitchIsReadOncePerFrame) {
  CapturePath path(480, 1.0, nullptr);
  AlternatingSwitch alternating;
  CaptureRig rig(path, alternating);
  for (int frame = 0; frame < 6; ++frame)
    capture(path, voice::Samples(480, static_cast<std::int16_t>(frame)));
  const auto frames = rig.waitFrames(3);
  ASSERT_EQ(frames.size(), 3U);
  EXPECT_EQ(frames[0], voice::Samples(480, 0));
  EXPECT_EQ(frames[1], voice::Samples(480, 2));
  EXPECT_EQ(frames[2], voice::Samples(480, 4));
}

TEST(CapturePath, StopEndsTheTransmissionOnceAndDropsWhatWaits) {
  CapturePath path(480, 1.0, nullptr);
  Switch on(true);
  test::RecordingSender sender;
  std::jthread worker([&](std::stop_token stop) { path.captureLoop(stop, on, &sender); });
  capture(path, voice::Samples(480, 1));
  std::optional<voice::Samples> frame;
  ASSERT_EQ(sender.takeFor(std::chrono::seconds(20), frame), test::RecordingSender::Taken::item);
  worker.request_stop();
  worker.join();
  EXPECT_EQ(sender.finishes(), 1);
}

TEST(CapturePath, TheWorkersEndClosesAnOpenSpeakingRunOfTheOwnAvatarOnce) {
  struct Case {
    const char* label;
    std::int16_t amplitude;
    bool muteBeforeTheEnd;
    std::vector<Report> reportsAfterTheEnd;  // what the end added
  };
  const Case cases[] = {
      {"speaking", 1000, false, {{"", false, 0.0F}}},
      {"silent", 0, false, {}},
      {"speaking ended by mute", 1000, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::ManualClock clock;
    test::SpeakingRecorder recorder;
    CapturePath path(480, 1.0, recorder.sink(), clock);
    Switch sendSwitch(true);
    std::vector<Report> before;
    {
      CaptureRig rig(path, sendSwitch);
      for (int i = 1; i <= 20; ++i) {
        clock.advance(milliseconds(10));
        capture(path, squareWave(480, c.amplitude));
        ASSERT_EQ(rig.waitFrames(static_cast<std::size_t>(i)).size(), static_cast<std::size_t>(i));
      }
      if (c.muteBeforeTheEnd) {
        sendSwitch.set(false);
        for (int i = 0; i < 70; ++i) {  // past the hold
          clock.advance(milliseconds(10));
          capture(path, squareWave(480, c.amplitude));
        }
        ASSERT_TRUE(recorder.waitFor([](const Report& r) { return !r.speaking; }));
      }
      before = recorder.reports();
      EXPECT_EQ(before.empty(), c.amplitude == 0);
    }  // the worker is stopped and joined here, as the stream's Destroy does
    const std::vector<Report> after = recorder.reports();
    ASSERT_GE(after.size(), before.size());
    EXPECT_EQ(std::vector<Report>(after.begin() + static_cast<std::ptrdiff_t>(before.size()),
                                  after.end()),
              c.reportsAfterTheEnd);
  }
}

// ---- the frame processing itself, timed by a clock moved by hand

class ProcessOutgoingTest : public testing::Test {
 protected:
  ProcessOutgoingTest() { test::LogFile::instance(); }

  // One 10 ms frame, 10 ms after the previous one; nothing is sent (no sender).
  void frame(const voice::Samples& samples, bool sending = true) {
    clock.advance(milliseconds(10));
    sendSwitch.set(sending);
    voice::Samples copy = samples;
    path.processOutgoing(copy, sendSwitch, nullptr);
  }

  test::ManualClock clock;
  test::SpeakingRecorder recorder;
  Switch sendSwitch{true};
  CapturePath path{480, 1.0, recorder.sink(), clock};
};

TEST_F(ProcessOutgoingTest, LogsTheMicrophoneLevelEveryTwoSecondsWhetherSendingOrNot) {
  const std::size_t mark = test::LogFile::instance().mark();
  for (int i = 0; i < 199; ++i) frame(squareWave(480, 700), false);
  EXPECT_TRUE(test::LogFile::instance().linesSince(mark).empty());
  frame(squareWave(480, 700), false);  // 2 s after the path was made
  for (int i = 0; i < 100; ++i) frame(squareWave(480, 40));
  for (int i = 0; i < 100; ++i) frame(squareWave(480, 0));
  // Over the second period: half the frames at 40, half silent.
  EXPECT_EQ(
      test::LogFile::instance().linesSince(mark),
      (std::vector<std::string>{
          "mic capture level: rms=700 — >~50 means real audio; ~0 means silent/wrong device",
          "mic capture level: rms=28 — >~50 means real audio; ~0 means silent/wrong device"}));
}

TEST_F(ProcessOutgoingTest, MetersTheGainedSamplesAndReportsTheOwnAvatar) {
  path.setMicGain(2.0);
  for (int i = 0; i < 9; ++i) frame(squareWave(480, 140));
  EXPECT_TRUE(recorder.reports().empty());  // no evaluation before 100 ms
  frame(squareWave(480, 140));
  // rms 280 after the gain: level 0.5, reported for the own avatar (empty id).
  EXPECT_EQ(recorder.reports(), (std::vector<Report>{{"", true, 0.5F}}));
}

TEST_F(ProcessOutgoingTest, ASteadyToneStopsCountingAsSpeechAfterThe629thEvaluation) {
  int evaluation = 0;
  int firstSilent = 0;
  for (int i = 1; i <= 7000; ++i) {
    frame(squareWave(480, 1000));
    if (i % 10 != 0) continue;
    ++evaluation;
    const auto reports = recorder.reports();
    ASSERT_FALSE(reports.empty());
    if (firstSilent == 0 && !reports.back().speaking) firstSilent = evaluation;
  }
  EXPECT_EQ(firstSilent, 635);
  std::size_t silentReports = 0;
  for (const Report& report : recorder.reports()) silentReports += report.speaking ? 0 : 1;
  EXPECT_EQ(silentReports, 1U);
  EXPECT_EQ(recorder.reports().size(), 635U);
}

TEST_F(ProcessOutgoingTest, MuteReportsNotSpeakingOnceAndSilenceReportsNothing) {
  for (int i = 0; i < 20; ++i) frame(squareWave(480, 1000));
  for (int i = 0; i < 70; ++i) frame(squareWave(480, 1000), false);  // past the hold
  for (int i = 0; i < 30; ++i) frame(squareWave(480, 0));
  EXPECT_EQ(recorder.reports(),
            (std::vector<Report>{{"", true, 1.0F}, {"", true, 1.0F}, {"", false, 0.0F}}));
}

}  // namespace
}  // namespace parlotta::audio
