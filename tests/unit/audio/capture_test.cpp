#include "audio/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "audio/voice_activity.h"
#include "paths_test_support.h"
#include "recording_sender.h"
#include "recording_wire.h"
#include "voice/opus_codec.h"
#include "voice/outgoing_voice.h"

namespace parlotta::audio {
namespace {

using std::chrono::milliseconds;
using test::Report;
using test::squareWave;
using test::toBytes;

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
  explicit CaptureRig(CapturePath& path) {
    worker_ =
        std::jthread([this, &path](std::stop_token stop) { path.captureLoop(stop, &sender_); });
  }
  ~CaptureRig() { stop(); }

  // Stops and joins the worker.
  void stop() {
    if (!worker_.joinable()) return;
    worker_.request_stop();
    worker_.join();
  }
  test::RecordingSender& sender() { return sender_; }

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
  path.setSending(true);
  CaptureRig rig(path);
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
  path.setSending(true);
  CaptureRig rig(path);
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
  path.setSending(true);
  for (int block = 0; block <= kFitting; ++block)
    capture(path, voice::Samples(480, static_cast<std::int16_t>(block)));
  CaptureRig rig(path);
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
  path.setSending(true);
  CaptureRig rig(path);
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
  path.setSending(true);
  CaptureRig rig(path);
  capture(path, voice::Samples(480, 100));
  ASSERT_EQ(rig.waitFrames(1).size(), 1U);
  path.setMicGain(2.0);
  capture(path, voice::Samples(480, 100));
  const auto frames = rig.waitFrames(2);
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[0], voice::Samples(480, 400));
  EXPECT_EQ(frames[1], voice::Samples(480, 200));
}

// The switch's changes come between captured blocks, while the worker runs as it may: each
// frame is judged by the switch as it stood while its samples were captured.
TEST(CapturePath, AFrameIsSentOnlyWhenCapturedWhileSendingThroughout) {
  struct Step {
    std::size_t samples;  // captured, counting up from the last
    std::optional<bool> thenSending;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    std::vector<int> sent;  // frames by number (480 samples each)
    int skipped;
  };
  const Case cases[] = {
      {"mute and unmute between frames",
       {{1440, false}, {960, true}, {960, {}}},
       {0, 1, 2, 5, 6},
       2},
      // The frame in which mute came is skipped, and so is the one in which unmute came.
      {"mute and unmute within frames", {{1200, false}, {900, true}, {1260, {}}}, {0, 1, 5, 6}, 3},
      {"on and off with nothing captured between",
       {{960, false}, {0, true}, {960, {}}},
       {0, 1, 2, 3},
       0},
      {"a mute shorter than a frame", {{500, false}, {100, true}, {1320, {}}}, {0, 2, 3}, 1},
      {"muted before anything was captured", {{0, false}, {960, true}, {960, {}}}, {2, 3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CapturePath path(480, 1.0, nullptr);
    path.setSending(true);
    CaptureRig rig(path);
    int next = 0;
    for (const Step& step : c.steps) {
      capture(path, ramp(step.samples, next));
      next += static_cast<int>(step.samples);
      if (step.thenSending) path.setSending(*step.thenSending);
    }
    const auto frames = rig.waitFrames(c.sent.size());
    ASSERT_EQ(frames.size(), c.sent.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i], ramp(480, 480 * c.sent[i])) << "sent frame " << i;
    }
    EXPECT_EQ(rig.sender().skips(), c.skipped);  // the skips came before the last frame sent
  }
}

TEST(CapturePath, StopEndsTheTransmissionOnceAndDropsWhatWaits) {
  CapturePath path(480, 1.0, nullptr);
  path.setSending(true);
  test::RecordingSender sender;
  std::jthread worker([&](std::stop_token stop) { path.captureLoop(stop, &sender); });
  capture(path, voice::Samples(480, 1));
  std::optional<voice::Samples> frame;
  ASSERT_EQ(sender.takeFor(std::chrono::seconds(20), frame), test::RecordingSender::Taken::item);
  worker.request_stop();
  worker.join();
  EXPECT_EQ(sender.finishes(), 1);
}

// ---- from the microphone to the wire: mute ends a transmission

double rms(std::span<const std::int16_t> samples) {
  double sum = 0;
  for (const std::int16_t s : samples) sum += double(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

// Talking, mute, unmute through the capture worker and the outgoing voice to a recording
// wire. Speech before the mute is loud, the microphone stays loud while muted, and after
// unmute it is silent: a stale frame sent after unmute would show as sound.
TEST(CaptureToWire, MuteEndsTheTransmissionAndUnmuteResumesOnTimeWithFreshAudio) {
  struct Case {
    const char* label;
    std::size_t spokenSamples;  // before the mute
    int mutedFrames;            // frames captured (at least in part) while muted
  };
  const Case cases[] = {
      {"a 60 ms mute between frames", 4800, 6},
      {"a 100 ms mute between frames", 4800, 10},
      {"a mute within a frame", 4800 + 240, 7},  // the frame it came in is not sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::RecordingWire wire;
    auto sender = voice::OutgoingVoice::create(wire);
    ASSERT_TRUE(sender) << sender.error().message();
    CapturePath path(480, 1.0, nullptr);
    std::jthread worker([&](std::stop_token stop) { path.captureLoop(stop, sender->get()); });
    const auto speech = [](std::size_t count) { return squareWave(count, 8000); };

    path.setSending(true);
    capture(path, speech(c.spokenSamples));
    const std::size_t spoken = c.spokenSamples / 480;    // whole frames of speech
    ASSERT_EQ(wire.waitPackets(spoken).size(), spoken);  // each as it was captured

    // Mute: the next frame captured carries the end mark, in its own place, as silence.
    path.setSending(false);
    const std::size_t rest = 480 * (spoken + 1) - c.spokenSamples;
    capture(path, speech(rest));
    auto packets = wire.waitPackets(spoken + 1);
    ASSERT_EQ(packets.size(), spoken + 1);
    for (std::size_t i = 0; i <= spoken; ++i) {
      EXPECT_EQ(packets[i].sequence, std::int64_t(i));
      EXPECT_EQ(packets[i].last, i == spoken) << "packet " << i;
    }
    {
      auto decoder = voice::OpusPacketDecoder::create();
      ASSERT_TRUE(decoder);
      for (std::size_t i = 0; i < spoken; ++i) ASSERT_TRUE(decoder->decode(packets[i].opus));
      const auto mark = decoder->decode(packets[spoken].opus);
      ASSERT_TRUE(mark);
      EXPECT_LT(rms(std::span(*mark).subspan(240)), 800) << "the end mark carries sound";
    }
    // The microphone goes on while muted; nothing of it is sent.
    capture(path, speech(480 * std::size_t(c.mutedFrames - 1)));

    // Unmute: 5 frames of silence; stopping the worker ends the transmission.
    path.setSending(true);
    capture(path, voice::Samples(480 * 5, 0));
    ASSERT_EQ(wire.waitPackets(spoken + 6).size(), spoken + 6);
    worker.request_stop();
    worker.join();
    packets = wire.packets();
    ASSERT_EQ(packets.size(), spoken + 7);

    // The sequence jumps by the frames muted: the resumed packets are on time.
    const std::int64_t resumed = std::int64_t(spoken) + c.mutedFrames;
    auto decoder = voice::OpusPacketDecoder::create();
    ASSERT_TRUE(decoder);
    for (std::size_t i = spoken + 1; i < packets.size(); ++i) {
      SCOPED_TRACE("resumed packet " + std::to_string(i - spoken - 1));
      EXPECT_EQ(packets[i].sequence, resumed + std::int64_t(i - spoken - 1));
      EXPECT_EQ(packets[i].last, i + 1 == packets.size());
      const auto decoded = decoder->decode(packets[i].opus);
      ASSERT_TRUE(decoded);
      EXPECT_LT(rms(*decoded), 50) << "audio from before the unmute";
    }
  }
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
    path.setSending(true);
    std::vector<Report> before;
    {
      CaptureRig rig(path);
      for (int i = 1; i <= 20; ++i) {
        clock.advance(milliseconds(10));
        capture(path, squareWave(480, c.amplitude));
        ASSERT_EQ(rig.waitFrames(static_cast<std::size_t>(i)).size(), static_cast<std::size_t>(i));
      }
      if (c.muteBeforeTheEnd) {
        path.setSending(false);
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
    voice::Samples copy = samples;
    path.processOutgoing(copy, sending, nullptr);
  }

  test::ManualClock clock;
  test::SpeakingRecorder recorder;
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
