// The audio stream against a real PulseAudio server: devices opened, switched and released as
// the server sees them, the send switch and the failure paths. The voice client is a small
// stand-in.

#include "audio/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audio/context.h"
#include "audio/devices.h"
#include "stream_fixture.h"

namespace parlotta::audio {
namespace {

using namespace test;
using backend::DeviceType;

// ---- the sound layer itself ----

struct CallbackCase {
  // Also the suffix of the test's name, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* what;
  DeviceType type;
  // Empty asks for the server's default device; for capture the test then feeds "usb_mic", which
  // the fixture makes the default microphone.
  std::optional<std::string> id;
};
void PrintTo(const CallbackCase& c, std::ostream* out) { *out << c.what; }

// StreamTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class DeviceCallbackTest : public StreamTest, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(DeviceCallbackTest, CallbackGetsWholeFramesAndNeverRunsAfterRelease) {
  const CallbackCase& c = GetParam();
  auto context = audioContext();
  ASSERT_TRUE(context.has_value());
  // The callback runs outside the test's own thread, so what it shares with the test is atomic. It
  // notes what it saw in flags, and the test checks them at the end.
  std::atomic<int> calls{0};
  std::atomic<bool> released{false};
  std::atomic<bool> afterRelease{false};
  std::atomic<bool> badShape{false};
  const bool capture = c.type == DeviceType::capture;
  auto device = (*context)->open(
      {c.type, c.id,
       [&](std::span<std::byte> out, std::span<const std::byte> in, std::uint32_t frames) {
         if (released) afterRelease = true;
         // Playback is stereo s16, 4 bytes a frame, so 480 frames make 1920 bytes; mono capture
         // has 2 bytes a frame, so 960.
         const std::size_t expected = std::size_t{frames} * backend::bytesPerFrame(c.type);
         // A device passes data one way: capture fills `in` and leaves `out` empty, playback the
         // reverse. A call for zero frames counts as bad too.
         if (frames == 0 || (capture ? (in.size() != expected || !out.empty())
                                     : (out.size() != expected || !in.empty()))) {
           badShape = true;
         }
         // Counted after the shape check, so once the test sees calls > 0 at least one call has
         // been checked in full.
         ++calls;
       }});
  // A failed open ends the test here, before the device is dereferenced below.
  ASSERT_TRUE(device.has_value()) << device.error().message();
  ASSERT_TRUE((*device)->start());
  // 9600 mono samples are 200 ms at 48 kHz. Playback needs no feeding, since the server asks for
  // output by itself.
  if (capture)
    server().feedMicrophone(c.id.value_or("usb_mic"), std::vector<std::int16_t>(9600, 100));
  EXPECT_TRUE(eventually([&] { return calls > 0; }));
  // This resets the unique_ptr inside the result and so destroys the device. Callbacks may still
  // run until it returns, which is why the flag is set and the count taken afterwards.
  device->reset();
  released = true;
  const int atRelease = calls;
  // Fresh input gives a capture stream that was still alive something to deliver, so silence here
  // means the callbacks really ended.
  if (capture)
    server().feedMicrophone(c.id.value_or("usb_mic"), std::vector<std::int16_t>(9600, 100));
  // Time for a late callback to show itself; the checks below prove an absence and have nothing to
  // wait for.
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
  // Opening itself fails, before any start, so the empty callback is just a placeholder.
  auto device = (*context)->open({DeviceType::playback, "no_such_sink", [](auto, auto, auto) {}});
  ASSERT_FALSE(device.has_value());
  // The sound layer hands on the server's text alone; the stream puts "open playback device ..."
  // in front of it, as CreateFailureTest expects.
  EXPECT_EQ(device.error().message(), kNoDevice);
}

TEST_F(StreamTest, ServerWithoutDevicesListsTwoEmptyArrays) {
  // This also marks the devices as changed, so TearDown puts them back for the next test.
  removeEverything();
  const DeviceLists lists = enumerateDevices();
  EXPECT_TRUE(lists.capture.empty());
  EXPECT_TRUE(lists.render.empty());
}

// ---- the stream ----

TEST_F(StreamTest, NewStreamRunsOnTheNamedDevicesAsAVoiceCallAndTearsDownCompletely) {
  // Taken before the stream is created, so that equal lines logged by earlier tests on the shared
  // server do not count.
  const std::size_t mark = LogCapture::instance().mark();
  auto stream = create("USB Headset Microphone", "Headset");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();

  // The stream was asked for by display name, "Headset"; the server reports the device's
  // identifier, "headset". The first argument picks playback (true) or record streams (false).
  EXPECT_TRUE(server().waitForStreams(true, [](const Streams& s) { return onlyOn(s, "headset"); }));
  EXPECT_TRUE(
      server().waitForStreams(false, [](const Streams& s) { return onlyOn(s, "usb_mic"); }));
  // PulseAudio's media role for calls. The waits above have seen one stream of each kind, so these
  // loops have something to check.
  for (const auto& s : server().playbackStreams()) EXPECT_EQ(s.role, "phone");
  for (const auto& s : server().recordStreams()) EXPECT_EQ(s.role, "phone");
  EXPECT_TRUE(LogCapture::instance().hasLineSince(
      mark, "capture device open: \"USB Headset Microphone\" (48kHz mono s16, pulseaudio)"));
  EXPECT_TRUE(LogCapture::instance().hasLineSince(
      mark, "playback device open: \"Headset\" (48kHz stereo s16, pulseaudio)"));
  EXPECT_EQ(transport_->attachedHandlers(), 1u);
  ASSERT_EQ(transport_->senders().size(), 1u);
  EXPECT_FALSE(transport_->senders()[0]->finished());

  (*stream)->StopSource();
  (*stream)->Destroy();
  EXPECT_EQ(transport_->attachedHandlers(), 0u);
  // StopSource and Destroy together detach the handler once, not once each.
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
  // 4800 samples are 100 ms at 48 kHz, enough for ten frames of 480.
  const std::vector<std::int16_t> speech(4800, 2000);
  std::optional<voice::Samples> frame;

  // Fed before StartSource: the microphone is already open, but its frames must be dropped, not
  // kept for later.
  server().feedMicrophone("usb_mic", speech);
  EXPECT_EQ(outgoing->takeFor(std::chrono::milliseconds(300), frame),
            test::RecordingSender::Taken::timeout);

  ASSERT_TRUE((*stream)->StartSource());
  // Fed again because the first speech was dropped while sending was off.
  server().feedMicrophone("usb_mic", speech);
  ASSERT_EQ(outgoing->takeFor(std::chrono::seconds(10), frame), test::RecordingSender::Taken::item);
  EXPECT_EQ(frame->size(), 480u);

  (*stream)->Destroy();
}

struct SwitchCase {
  const char* what;
  DeviceType type;
  // May be part of a display name, a whole one, an identifier, or a name that matches nothing.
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
  // Taken after creation: in the "render_same_device_reopens" case creation has already logged the
  // same "Headset" line, and an earlier mark would let that one pass for the reopening.
  const std::size_t mark = LogCapture::instance().mark();

  const Status status =
      playback ? (*stream)->setRenderDevice(c.request) : (*stream)->setCaptureDevice(c.request);
  // Success is expected for an unknown name as well, since the stream then opens the default
  // device.
  ASSERT_TRUE(status) << status.error().message();
  // The old device was released before the new one opened: one stream of that kind.
  EXPECT_TRUE(
      server().waitForStreams(playback, [&](const Streams& s) { return onlyOn(s, c.device); }));
  EXPECT_TRUE(LogCapture::instance().hasLineSince(
      mark,
      fmt::format("{} device open: \"{}\" (48kHz {} s16, pulseaudio)",
                  playback ? "playback" : "capture", c.displayName, playback ? "stereo" : "mono")));
  // The other kind keeps running where it was.
  EXPECT_TRUE(server().waitForStreams(
      !playback, [&](const Streams& s) { return onlyOn(s, playback ? "usb_mic" : "headset"); }));
  (*stream)->Destroy();
}

// "Headset" is also part of "USB Headset Speaker", yet must open the device with exactly that
// name. "Nowhere" and "No Device" match nothing: the log says "Default", while the server shows
// usb_speaker or usb_mic.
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

// Devices that stop on their own: each told once, released, and reopened by the stream
// itself on the device chosen last, as soon as the sound system shows it. (While another
// device of the kind is there, the server moves the stream to it, a microphone's to a
// speaker's monitor: nothing is lost. So every device goes.)
struct LossCase {
  const char* what;
  std::string chosenSpeaker;  // chosen while away ("": none)
  std::string chosenMicrophone;
  std::string speakerAfter;  // where the streams run in the end
  std::string microphoneAfter;
};
void PrintTo(const LossCase& c, std::ostream* out) { *out << c.what; }

class DeviceLossTest : public StreamTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(DeviceLossTest, LossIsToldOnceAndTheStreamReopensTheChosenDevicesWhenTheyAreThere) {
  const LossCase& c = GetParam();
  const std::size_t mark = LogCapture::instance().mark();
  auto stream = create("USB Headset Microphone", "Headset");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  ASSERT_TRUE((*stream)->StartSource());
  // The devices may go only once the server shows the playback stream running, so that the removal
  // hits a live stream.
  ASSERT_TRUE(server().waitForStreams(true, [](const Streams& s) { return onlyOn(s, "headset"); }));

  removeEverything();
  ASSERT_TRUE(eventually([&] {
    return losses().size() == 2 && !(*stream)->captureOpen() && !(*stream)->playbackOpen();
  }));
  const std::vector<std::string> told = {
      "playback device \"Headset\" stopped: pulseaudio: Entity killed",
      "capture device \"USB Headset Microphone\" stopped: pulseaudio: Entity killed"};
  // The two losses may be told in either order. The three-iterator form reads as many elements
  // from losses() as `told` has, which the wait above guarantees with its size of 2.
  EXPECT_TRUE(std::is_permutation(told.begin(), told.end(), losses().begin()))
      << ::testing::PrintToString(losses());
  for (const std::string& loss : told) {
    EXPECT_TRUE(LogCapture::instance().hasLineSince(
        mark, loss + "; reopening it once the sound system has it"));
  }
  // The transmission ended with the microphone.
  EXPECT_TRUE(eventually([&] { return transport_->senders().at(0)->finished(); }));

  // Chosen while away: stored, no error, used by the next try.
  if (!c.chosenSpeaker.empty()) {
    EXPECT_TRUE((*stream)->setRenderDevice(c.chosenSpeaker));
  }
  if (!c.chosenMicrophone.empty()) {
    EXPECT_TRUE((*stream)->setCaptureDevice(c.chosenMicrophone));
  }
  // Brings all devices back and clears the changed mark, so TearDown does not restore them a
  // second time.
  restore();
  EXPECT_TRUE(
      server().waitForStreams(true, [&](const Streams& s) { return onlyOn(s, c.speakerAfter); }));
  EXPECT_TRUE(server().waitForStreams(
      false, [&](const Streams& s) { return onlyOn(s, c.microphoneAfter); }));
  // The server may show the streams before the stream object reports its devices open, so this is
  // polled separately.
  EXPECT_TRUE(eventually([&] { return (*stream)->captureOpen() && (*stream)->playbackOpen(); }));
  // Compares the start of the line alone, because the time that follows differs from run to run.
  auto backAgain = [&](const std::string& kind) {
    for (const std::string& line : LogCapture::instance().linesSince(mark)) {
      if (line.starts_with(kind + " device back after ")) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return backAgain("capture") && backAgain("playback"); }))
      << LogCapture::instance().all();
  // Frames flow again without a new StartSource.
  server().feedMicrophone(c.microphoneAfter, std::vector<std::int16_t>(4800, 2000));
  std::optional<voice::Samples> frame;
  // The same sender that was finished at the loss receives the new frames; the send switch stayed
  // on throughout.
  EXPECT_EQ(transport_->senders().at(0)->takeFor(std::chrono::seconds(10), frame),
            test::RecordingSender::Taken::item);
  // Reopening must not add to the losses told: still one for each device.
  EXPECT_EQ(losses().size(), 2u);
  (*stream)->Destroy();
}

// With nothing chosen, the streams return to the devices named at creation; otherwise to those
// chosen while away.
INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceLossTest,
    ::testing::Values(LossCase{"devices_come_back", "", "", "headset", "usb_mic"},
                      LossCase{"others_chosen_while_away", "USB Headset Speaker", "Desk Microphone",
                               "usb_speaker", "desk_mic"}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.what; });

TEST_F(StreamTest, TeardownWithADeviceLostReleasesTheOther) {
  auto stream = create("", "");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  removeSpeakers();
  // Destroy must run after the loss was noticed, with the microphone still open; otherwise this
  // would be an ordinary teardown.
  ASSERT_TRUE(eventually([&] { return !(*stream)->playbackOpen(); }));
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
  // Capture is opened first. With no devices at all its error is the one reported; with the
  // microphones kept, capture opens and playback fails after it.
  if (c.keepMicrophones) {
    removeSpeakers();
  } else {
    removeEverything();
  }
  auto stream = create("USB Headset Microphone", "Headset");
  ASSERT_FALSE(stream.has_value());
  // The message names "Default", not the requested device: a name that is not found falls back to
  // the default, and opening that fails as well.
  EXPECT_EQ(stream.error().message(), c.error);
  EXPECT_EQ(transport_->attachedHandlers(), 0u);
  // The sender is made even when creation fails, so its being there is expected; it must just hold
  // no frames.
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

}  // namespace
}  // namespace parlotta::audio
