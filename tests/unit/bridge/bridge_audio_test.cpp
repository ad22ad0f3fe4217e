// The bridge's audio against a real PulseAudio server: the mute and device commands with their
// log lines and events, the stream's start and end with the session, and the failures the
// viewer is told of. The voice client is a small stand-in.

#include "bridge/bridge_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream_fixture.h"

namespace parlotta::audio {
namespace {

using namespace test;

// Drives one BridgeAudio through whole sessions against a sound server whose devices the tests can
// remove and restore. Commands go in through `audio_`, and results are read from three sides: the
// streams the server sees, the captured log, and the errors recorded in `events_`. Stream moves
// and device losses show up some time after the call, so the tests wait for them before going on.
// The members are declared in dependency order: `speaking_` and `audio_` are built from the ones
// above them and are destroyed before them.
class BridgeAudioTest : public StreamTest {
 protected:
  std::shared_ptr<test::RecordingEvents> events_ = std::make_shared<test::RecordingEvents>();
  AgentIdentity agent_;
  bridge::SpeakingReporter speaking_{*events_, agent_};
  OwnPlace place_;
  std::unique_ptr<bridge::BridgeAudio> audio_ =
      std::make_unique<bridge::BridgeAudio>(*events_, speaking_, place_);
};

TEST_F(BridgeAudioTest, SessionStreamFollowsMuteAndDeviceCommandsAndEndsWithTheSession) {
  const std::size_t mark = LogCapture::instance().mark();
  audio_->startAudio(*transport_);
  // A second start while a stream exists must leave it alone: the log below has one "audio stream
  // created" line and one "startAudio skipped" line.
  audio_->startAudio(*transport_);
  audio_->setMuted(true);
  audio_->setMuted(false);
  audio_->setRenderDevice("usb");
  // Part of the name in another case is enough: "usb" selects "USB Headset Speaker". Waiting here
  // also lets the playback move finish before the capture command, which the fixed order of the
  // expected lines relies on.
  EXPECT_TRUE(
      server().waitForStreams(true, [](const Streams& s) { return onlyOn(s, "usb_speaker"); }));
  audio_->setCaptureDevice("desk");
  EXPECT_TRUE(
      server().waitForStreams(false, [](const Streams& s) { return onlyOn(s, "desk_mic"); }));
  audio_->stopAudio();
  EXPECT_EQ(audio_->stream(), nullptr);
  // With the stream gone the command is still logged, now with stream=false, but no "mic
  // StopSource" line follows.
  audio_->setMuted(true);

  std::vector<std::string> expected = {
      "microphone processing: echo cancellation on, noise suppression on",
      "audio stream created; muted=false",
      "MIC TRANSMITTING (StartSource ok)",
      "startAudio skipped (client=true stream=true)",
      "setMute received: muted=true (stream=true)",
      "mic StopSource (muted)",
      "setMute received: muted=false (stream=true)",
      "MIC TRANSMITTING (unmuted, StartSource ok)",
      "setRenderDevice: \"usb\"",
      "playback device open: \"USB Headset Speaker\" (48kHz stereo s16, pulseaudio)",
      "setCaptureDevice: \"desk\"",
      "capture device open: \"Desk Microphone\" (48kHz mono s16, pulseaudio)",
      "setMute received: muted=true (stream=false)",
  };
  std::vector<std::string> lines = LogCapture::instance().linesSince(mark);
  // The device open lines of the stream's creation sit between the first two lines.
  std::erase_if(lines, [](const std::string& line) {
    // Only the opens of "Default" are dropped. The opens of the two chosen devices stay, since
    // their place after each command is part of the check.
    return line.find("device open: \"Default\"") != std::string::npos;
  });
  // Comparing the whole list also catches extra, repeated or reordered lines.
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(events_->errorMessages().empty());
}

TEST_F(BridgeAudioTest, MutedBeforeTheSessionStartsWithoutTransmitting) {
  audio_->setMuted(true);
  const std::size_t mark = LogCapture::instance().mark();
  audio_->startAudio(*transport_);
  EXPECT_TRUE(LogCapture::instance().hasLineSince(mark, "audio stream created; muted=true"));
  EXPECT_FALSE(LogCapture::instance().hasLineSince(mark, "MIC TRANSMITTING (StartSource ok)"));
  // 4800 samples are 100 ms at 48 kHz, so the 300 ms wait below outlasts the fed sound and a
  // timeout means that no frame was sent.
  server().feedMicrophone("usb_mic", std::vector<std::int16_t>(4800, 2000));
  std::optional<voice::Samples> frame;
  EXPECT_EQ(transport_->senders().at(0)->takeFor(std::chrono::milliseconds(300), frame),
            test::RecordingSender::Taken::timeout);
  audio_->stopAudio();
}

TEST_F(BridgeAudioTest, FailedStartReportsAudioInitAndKeepsTheChosenDeviceForNextSession) {
  removeEverything();
  const std::size_t mark = LogCapture::instance().mark();
  audio_->startAudio(*transport_);
  const std::string error = "open capture device \"Default\": " + kNoDevice;
  EXPECT_EQ(events_->errorMessages(), std::vector<std::string>{"audio init: " + error});
  EXPECT_TRUE(LogCapture::instance().hasLineSince(mark, "AUDIO INIT FAILED (audio): " + error));
  // No half-built stream may remain, or the next startAudio would be skipped as already running.
  EXPECT_EQ(audio_->stream(), nullptr);

  audio_->setCaptureDevice("Desk Microphone");  // no stream: only stored
  EXPECT_EQ(events_->errorMessages().size(), 1u);

  restore();
  audio_->startAudio(*transport_);
  EXPECT_NE(audio_->stream(), nullptr);
  // The name stored while there was no stream takes effect here, at the second start.
  EXPECT_TRUE(
      server().waitForStreams(false, [](const Streams& s) { return onlyOn(s, "desk_mic"); }));
  audio_->stopAudio();
}

TEST_F(BridgeAudioTest, LostDevicesReachTheViewerOnceAndComeBackOnTheirOwn) {
  audio_->startAudio(*transport_);
  ASSERT_NE(audio_->stream(), nullptr);
  removeEverything();
  const std::vector<std::string> told = {
      "render device: playback device \"Default\" stopped: pulseaudio: Entity killed",
      "capture device: capture device \"Default\" stopped: pulseaudio: Entity killed"};
  // The two losses may be reported in either order. The assertion also guards the comparison
  // below, which reads two elements from `errors` without checking its size.
  ASSERT_TRUE(eventually([&] { return events_->errorMessages().size() == 2; }));
  const std::vector<std::string> errors = events_->errorMessages();
  EXPECT_TRUE(std::is_permutation(told.begin(), told.end(), errors.begin()))
      << ::testing::PrintToString(errors);

  // Chosen while the devices are away: no error, and used once they are back.
  audio_->setRenderDevice("Headset");
  audio_->setCaptureDevice("Desk Microphone");
  // No startAudio follows: the running stream has to reopen both devices itself, under the names
  // chosen meanwhile.
  restore();
  EXPECT_TRUE(server().waitForStreams(true, [](const Streams& s) { return onlyOn(s, "headset"); }));
  EXPECT_TRUE(
      server().waitForStreams(false, [](const Streams& s) { return onlyOn(s, "desk_mic"); }));
  // Still the two loss messages: neither the choices made without devices nor the recovery added
  // an error.
  EXPECT_EQ(events_->errorMessages().size(), 2u);
  audio_->stopAudio();
}

}  // namespace
}  // namespace parlotta::audio
