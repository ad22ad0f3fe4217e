// The audio stream against a real PulseAudio server: devices opened, switched and released as
// the server sees them, the send switch, the failure paths, and the bridge's audio commands
// with their log lines and events. The voice client is a small stand-in.

#include "audio/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audio/context.h"
#include "audio/devices.h"
#include "audio_test_support.h"
#include "bridge/bridge_audio.h"

namespace parlotta::audio {
namespace {

using backend::DeviceType;
using parlotta::testing::PulseClientStream;
using test::eventually;
using test::FakeTransport;
using test::LogCapture;
using Streams = std::vector<PulseClientStream>;

const parlotta::testing::PulseSetup& streamSetup() {
  static const parlotta::testing::PulseSetup setup{
      .speakers = {{"usb_speaker", "USB Headset Speaker"}, {"headset", "Headset"}},
      .microphones = {{"usb_mic", "USB Headset Microphone"}, {"desk_mic", "Desk Microphone"}},
      .defaultSpeaker = "usb_speaker",
      .defaultMicrophone = "usb_mic",
  };
  return setup;
}

// The server's verdict on a device that is not there.
const std::string kNoDevice = "pulseaudio: No such entity";

bool onlyOn(const Streams& streams, const std::string& device) {
  return streams.size() == 1 && streams[0].device == device;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = &test::SharedPulse::instance(streamSetup());
    ASSERT_EQ(shared_->startError(), "");
  }
  void TearDown() override {
    // Every test leaves the server as it found it: no stream of ours, the devices in order.
    EXPECT_TRUE(server().waitForStreams(true, [](const Streams& s) { return s.empty(); }));
    EXPECT_TRUE(server().waitForStreams(false, [](const Streams& s) { return s.empty(); }));
    if (devicesChanged_) {
      EXPECT_EQ(shared_->restoreDevices(), "");
    }
  }

  parlotta::testing::PulseServer& server() { return shared_->server(); }

  void removeSpeakers() {
    devicesChanged_ = true;
    ASSERT_EQ(server().removeDevice("usb_speaker"), "");
    ASSERT_EQ(server().removeDevice("headset"), "");
  }
  void removeEverything() {
    devicesChanged_ = true;
    ASSERT_EQ(server().removeAllDevices(), "");
  }
  void restore() {
    devicesChanged_ = false;
    ASSERT_EQ(shared_->restoreDevices(), "");
  }

  Result<std::unique_ptr<AudioStream>> create(const std::string& capture,
                                              const std::string& render) {
    return newAudioStream(
        *transport_, capture, render, [](const std::string&, bool, float) {}, 1.0, 1.0);
  }

  test::SharedPulse* shared_ = nullptr;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  bool devicesChanged_ = false;
};

// ---- the sound layer itself ----

struct CallbackCase {
  const char* what;
  DeviceType type;
  std::optional<std::string> id;
};
void PrintTo(const CallbackCase& c, std::ostream* out) { *out << c.what; }

class DeviceCallbackTest : public StreamTest, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(DeviceCallbackTest, CallbackGetsWholeFramesAndNeverRunsAfterRelease) {
  const CallbackCase& c = GetParam();
  auto context = audioContext();
  ASSERT_TRUE(context.has_value());
  std::atomic<int> calls{0};
  std::atomic<bool> released{false};
  std::atomic<bool> afterRelease{false};
  std::atomic<bool> badShape{false};
  const bool capture = c.type == DeviceType::capture;
  auto device = (*context)->open(
      {c.type, c.id,
       [&](std::span<std::byte> out, std::span<const std::byte> in, std::uint32_t frames) {
         if (released) afterRelease = true;
         const std::size_t expected = std::size_t{frames} * 2;
         if (frames == 0 || (capture ? (in.size() != expected || !out.empty())
                                     : (out.size() != expected || !in.empty()))) {
           badShape = true;
         }
         ++calls;
       }});
  ASSERT_TRUE(device.has_value()) << device.error().message();
  ASSERT_TRUE((*device)->start());
  if (capture)
    server().feedMicrophone(c.id.value_or("usb_mic"), std::vector<std::int16_t>(9600, 100));
  EXPECT_TRUE(eventually([&] { return calls > 0; }));
  device->reset();
  released = true;
  const int atRelease = calls;
  if (capture)
    server().feedMicrophone(c.id.value_or("usb_mic"), std::vector<std::int16_t>(9600, 100));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(afterRelease);
  EXPECT_EQ(calls, atRelease);
  EXPECT_FALSE(badShape);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceCallbackTest,
    ::testing::Values(CallbackCase{"default_playback", DeviceType::playback, std::nullopt},
                      CallbackCase{"named_playback", DeviceType::playback, "headset"},
                      CallbackCase{"default_capture", DeviceType::capture, std::nullopt},
                      CallbackCase{"named_capture", DeviceType::capture, "desk_mic"}),
    [](const ::testing::TestParamInfo<CallbackCase>& info) { return info.param.what; });

TEST_F(StreamTest, OpeningAMissingIdentifierCarriesTheServersAnswer) {
  auto context = audioContext();
  ASSERT_TRUE(context.has_value());
  auto device = (*context)->open({DeviceType::playback, "no_such_sink", [](auto, auto, auto) {}});
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().message(), kNoDevice);
}

TEST_F(StreamTest, ServerWithoutDevicesListsTwoEmptyArrays) {
  removeEverything();
  const DeviceLists lists = enumerateDevices();
  EXPECT_TRUE(lists.capture.empty());
  EXPECT_TRUE(lists.render.empty());
}

// ---- the stream ----

TEST_F(StreamTest, NewStreamRunsOnTheNamedDevicesAsAVoiceCallAndTearsDownCompletely) {
  const std::size_t mark = LogCapture::instance().mark();
  auto stream = create("USB Headset Microphone", "Headset");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();

  EXPECT_TRUE(server().waitForStreams(true, [](const Streams& s) { return onlyOn(s, "headset"); }));
  EXPECT_TRUE(
      server().waitForStreams(false, [](const Streams& s) { return onlyOn(s, "usb_mic"); }));
  for (const auto& s : server().playbackStreams()) EXPECT_EQ(s.role, "phone");
  for (const auto& s : server().recordStreams()) EXPECT_EQ(s.role, "phone");
  EXPECT_TRUE(LogCapture::instance().hasLineSince(
      mark, "capture device open: \"USB Headset Microphone\" (48kHz mono s16, pulseaudio)"));
  EXPECT_TRUE(LogCapture::instance().hasLineSince(
      mark, "playback device open: \"Headset\" (48kHz mono s16, pulseaudio)"));
  EXPECT_EQ(transport_->attachedHandlers(), 1u);
  ASSERT_EQ(transport_->senders().size(), 1u);
  EXPECT_FALSE(transport_->senders()[0]->finished());

  (*stream)->StopSource();
  (*stream)->Destroy();
  EXPECT_EQ(transport_->attachedHandlers(), 0u);
  EXPECT_EQ(transport_->detachCalls(), 1);
  EXPECT_TRUE(transport_->senders()[0]->finished());
  EXPECT_FALSE((*stream)->captureOpen());
  EXPECT_FALSE((*stream)->playbackOpen());
  // TearDown checks that the server shows no stream of ours any more.
}

TEST_F(StreamTest, SendSwitchDecidesWhetherCapturedFramesReachTheClient) {
  auto stream = create("USB Headset Microphone", "");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  auto outgoing = transport_->senders().at(0);
  const std::vector<std::int16_t> speech(4800, 2000);
  std::optional<voice::Samples> frame;

  server().feedMicrophone("usb_mic", speech);
  EXPECT_EQ(outgoing->takeFor(std::chrono::milliseconds(300), frame),
            test::RecordingSender::Taken::timeout);

  ASSERT_TRUE((*stream)->StartSource());
  server().feedMicrophone("usb_mic", speech);
  ASSERT_EQ(outgoing->takeFor(std::chrono::seconds(10), frame), test::RecordingSender::Taken::item);
  EXPECT_EQ(frame->size(), 480u);

  (*stream)->Destroy();
}

struct SwitchCase {
  const char* what;
  DeviceType type;
  std::string request;
  std::string device;       // where the server shows the stream afterwards
  std::string displayName;  // in the open log line
};
void PrintTo(const SwitchCase& c, std::ostream* out) { *out << c.what; }

class SwitchTest : public StreamTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, RunningStreamMovesToTheNewDevice) {
  const SwitchCase& c = GetParam();
  auto stream = create("USB Headset Microphone", "Headset");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  const bool playback = c.type == DeviceType::playback;
  const std::size_t mark = LogCapture::instance().mark();

  const Status status =
      playback ? (*stream)->setRenderDevice(c.request) : (*stream)->setCaptureDevice(c.request);
  ASSERT_TRUE(status) << status.error().message();
  // The old device was released before the new one opened: one stream of that kind.
  EXPECT_TRUE(
      server().waitForStreams(playback, [&](const Streams& s) { return onlyOn(s, c.device); }));
  EXPECT_TRUE(LogCapture::instance().hasLineSince(
      mark, fmt::format("{} device open: \"{}\" (48kHz mono s16, pulseaudio)",
                        playback ? "playback" : "capture", c.displayName)));
  // The other kind keeps running where it was.
  EXPECT_TRUE(server().waitForStreams(
      !playback, [&](const Streams& s) { return onlyOn(s, playback ? "usb_mic" : "headset"); }));
  (*stream)->Destroy();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, SwitchTest,
    ::testing::Values(SwitchCase{"render_by_partial_name", DeviceType::playback, "usb",
                                 "usb_speaker", "USB Headset Speaker"},
                      SwitchCase{"render_same_device_reopens", DeviceType::playback, "Headset",
                                 "headset", "Headset"},
                      SwitchCase{"render_unknown_opens_default", DeviceType::playback, "Nowhere",
                                 "usb_speaker", "Default"},
                      SwitchCase{"capture_by_identifier", DeviceType::capture, "desk_mic",
                                 "desk_mic", "Desk Microphone"},
                      SwitchCase{"capture_to_default", DeviceType::capture, "No Device", "usb_mic",
                                 "Default"}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.what; });

TEST_F(StreamTest, FailedRenderSwitchLeavesStreamWithoutPlaybackUntilAGoodSwitch) {
  auto stream = create("USB Headset Microphone", "Headset");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  removeSpeakers();

  const Status failed = (*stream)->setRenderDevice("Headset");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "open playback device \"Default\": " + kNoDevice);
  EXPECT_FALSE((*stream)->playbackOpen());
  EXPECT_TRUE((*stream)->captureOpen());
  EXPECT_TRUE(
      server().waitForStreams(false, [](const Streams& s) { return onlyOn(s, "usb_mic"); }));

  restore();
  ASSERT_TRUE((*stream)->setRenderDevice("Headset"));
  EXPECT_TRUE((*stream)->playbackOpen());
  EXPECT_TRUE(server().waitForStreams(true, [](const Streams& s) { return onlyOn(s, "headset"); }));
  (*stream)->Destroy();
}

TEST_F(StreamTest, FailedCaptureSwitchKeepsSendingAndAGoodSwitchResumesFrames) {
  auto stream = create("USB Headset Microphone", "Headset");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  ASSERT_TRUE((*stream)->StartSource());
  removeEverything();

  const Status failed = (*stream)->setCaptureDevice("Desk Microphone");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "open capture device \"Default\": " + kNoDevice);
  EXPECT_FALSE((*stream)->captureOpen());

  restore();
  ASSERT_TRUE((*stream)->setCaptureDevice("Desk Microphone"));
  EXPECT_TRUE(
      server().waitForStreams(false, [](const Streams& s) { return onlyOn(s, "desk_mic"); }));
  // Sending was never turned off: frames flow again without a new StartSource.
  server().feedMicrophone("desk_mic", std::vector<std::int16_t>(4800, 2000));
  std::optional<voice::Samples> frame;
  EXPECT_EQ(transport_->senders().at(0)->takeFor(std::chrono::seconds(10), frame),
            test::RecordingSender::Taken::item);
  (*stream)->Destroy();
}

TEST_F(StreamTest, TeardownWithADeviceMissingReleasesTheOther) {
  auto stream = create("", "");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  removeSpeakers();
  ASSERT_FALSE((*stream)->setRenderDevice("").has_value());
  (*stream)->Destroy();
  EXPECT_FALSE((*stream)->captureOpen());
  EXPECT_TRUE(transport_->senders().at(0)->finished());
}

struct CreateFailureCase {
  const char* what;
  bool keepMicrophones;  // remove only the speakers
  std::string error;
};
void PrintTo(const CreateFailureCase& c, std::ostream* out) { *out << c.what; }

class CreateFailureTest : public StreamTest,
                          public ::testing::WithParamInterface<CreateFailureCase> {};

TEST_P(CreateFailureTest, FailedCreationLeavesNothingOpen) {
  const CreateFailureCase& c = GetParam();
  if (c.keepMicrophones) {
    removeSpeakers();
  } else {
    removeEverything();
  }
  auto stream = create("USB Headset Microphone", "Headset");
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), c.error);
  EXPECT_EQ(transport_->attachedHandlers(), 0u);
  ASSERT_EQ(transport_->senders().size(), 1u);
  EXPECT_EQ(transport_->senders()[0]->waiting(), 0u);  // nothing was sent
  // TearDown checks that the capture device opened first was released again.
}

INSTANTIATE_TEST_SUITE_P(
    Devices, CreateFailureTest,
    ::testing::Values(CreateFailureCase{"capture_missing", false,
                                        "open capture device \"Default\": " + kNoDevice},
                      CreateFailureCase{"playback_missing", true,
                                        "open playback device \"Default\": " + kNoDevice}),
    [](const ::testing::TestParamInfo<CreateFailureCase>& info) { return info.param.what; });

// ---- the bridge's audio ----

class BridgeAudioTest : public StreamTest {
 protected:
  std::shared_ptr<test::RecordingEvents> events_ = std::make_shared<test::RecordingEvents>();
  AgentIdentity agent_;
  bridge::SpeakingReporter speaking_{*events_, agent_};
  std::unique_ptr<bridge::BridgeAudio> audio_ =
      std::make_unique<bridge::BridgeAudio>(*events_, speaking_);
};

TEST_F(BridgeAudioTest, SessionStreamFollowsMuteAndDeviceCommandsAndEndsWithTheSession) {
  const std::size_t mark = LogCapture::instance().mark();
  audio_->startAudio(*transport_);
  audio_->startAudio(*transport_);
  audio_->setMuted(true);
  audio_->setMuted(false);
  audio_->setRenderDevice("usb");
  EXPECT_TRUE(
      server().waitForStreams(true, [](const Streams& s) { return onlyOn(s, "usb_speaker"); }));
  audio_->setCaptureDevice("desk");
  EXPECT_TRUE(
      server().waitForStreams(false, [](const Streams& s) { return onlyOn(s, "desk_mic"); }));
  audio_->stopAudio();
  EXPECT_EQ(audio_->stream(), nullptr);
  audio_->setMuted(true);

  std::vector<std::string> expected = {
      "audio stream created; muted=false",
      "MIC TRANSMITTING (StartSource ok)",
      "startAudio skipped (client=true stream=true)",
      "setMute received: muted=true (stream=true)",
      "mic StopSource (muted)",
      "setMute received: muted=false (stream=true)",
      "MIC TRANSMITTING (unmuted, StartSource ok)",
      "setRenderDevice: \"usb\"",
      "playback device open: \"USB Headset Speaker\" (48kHz mono s16, pulseaudio)",
      "setCaptureDevice: \"desk\"",
      "capture device open: \"Desk Microphone\" (48kHz mono s16, pulseaudio)",
      "setMute received: muted=true (stream=false)",
  };
  std::vector<std::string> lines = LogCapture::instance().linesSince(mark);
  // The device open lines of the stream's creation sit between the first two lines.
  std::erase_if(lines, [](const std::string& line) {
    return line.find("device open: \"Default\"") != std::string::npos;
  });
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(events_->errorMessages().empty());
}

TEST_F(BridgeAudioTest, MutedBeforeTheSessionStartsWithoutTransmitting) {
  audio_->setMuted(true);
  const std::size_t mark = LogCapture::instance().mark();
  audio_->startAudio(*transport_);
  EXPECT_TRUE(LogCapture::instance().hasLineSince(mark, "audio stream created; muted=true"));
  EXPECT_FALSE(LogCapture::instance().hasLineSince(mark, "MIC TRANSMITTING (StartSource ok)"));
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
  EXPECT_EQ(audio_->stream(), nullptr);

  audio_->setCaptureDevice("Desk Microphone");  // no stream: only stored
  EXPECT_EQ(events_->errorMessages().size(), 1u);

  restore();
  audio_->startAudio(*transport_);
  EXPECT_NE(audio_->stream(), nullptr);
  EXPECT_TRUE(
      server().waitForStreams(false, [](const Streams& s) { return onlyOn(s, "desk_mic"); }));
  audio_->stopAudio();
}

TEST_F(BridgeAudioTest, FailedSwitchesReachTheViewerAndAGoodSwitchRestores) {
  audio_->startAudio(*transport_);
  ASSERT_NE(audio_->stream(), nullptr);
  removeSpeakers();
  const std::size_t mark = LogCapture::instance().mark();
  audio_->setRenderDevice("Headset");
  const std::string renderError = "open playback device \"Default\": " + kNoDevice;
  EXPECT_TRUE(LogCapture::instance().hasLineSince(mark, "setRenderDevice failed: " + renderError));
  removeEverything();
  audio_->setCaptureDevice("Desk Microphone");
  const std::string captureError = "open capture device \"Default\": " + kNoDevice;
  EXPECT_EQ(events_->errorMessages(),
            (std::vector<std::string>{"render device: " + renderError,
                                      "capture device: " + captureError}));
  EXPECT_NE(audio_->stream(), nullptr);

  restore();
  audio_->setRenderDevice("Headset");
  audio_->setCaptureDevice("Desk Microphone");
  EXPECT_EQ(events_->errorMessages().size(), 2u);
  EXPECT_TRUE(server().waitForStreams(true, [](const Streams& s) { return onlyOn(s, "headset"); }));
  EXPECT_TRUE(
      server().waitForStreams(false, [](const Streams& s) { return onlyOn(s, "desk_mic"); }));
  audio_->stopAudio();
}

}  // namespace
}  // namespace parlotta::audio
