// The helper as a process with a real sound server and a real Murmur: the devices the viewer
// sees, the audio stream of a voice session on the devices it chose, device switches and mute
// while the session runs, audio failures reported to the viewer, the ALSA backend when no
// PulseAudio server answers, and the streams gone when the session ends. What a desktop's
// server decides runs against PulseAudio and against PipeWire's Pulse service alike.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/helper_process.h"
#include "fixtures/murmur.h"
#include "fixtures/pulse.h"
#include "fixtures/sound_server.h"

namespace parlotta::testing {
namespace {

using Streams = std::vector<PulseClientStream>;

constexpr const char* kNoDevice = "pulseaudio: No such entity";

const PulseSetup& headsetSetup() {
  static const PulseSetup setup{
      .speakers = {{"usb_speaker", "USB Headset Speaker"}, {"headset", "Headset"}},
      .microphones = {{"usb_mic", "USB Headset Microphone"}, {"desk_mic", "Desk Microphone"}},
      .defaultSpeaker = "usb_speaker",
      .defaultMicrophone = "usb_mic",
  };
  return setup;
}

bool onlyOn(const Streams& streams, const std::string& device) {
  return streams.size() == 1 && streams[0].device == device;
}

bool none(const Streams& streams) { return streams.empty(); }

Json command(const std::string& name, Json fields = Json::object()) {
  fields["cmd"] = name;
  return fields;
}

class AudioSessionTest : public ::testing::Test {
 protected:
  // Starts Murmur and the helper; the helper reaches the sound system through `env`.
  void startHelper(EnvChanges env) {
    ASSERT_EQ(murmur_.start(), "");
    HelperOptions options;
    options.env = std::move(env);
    ASSERT_EQ(helper_.start(options), "");
    ASSERT_EQ(viewer_.connect(helper_.port()), "");
    ASSERT_TRUE(
        viewer_.sendJson(command("hello", {{"agentName", "audio-tester"},
                                           {"agentId", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}})));
    ASSERT_FALSE(viewer_.waitForEvent("ready").is_null());
  }
  void startWithPulse(const PulseSetup& setup) {
    ASSERT_EQ(sound_->start(setup), "");
    startHelper({{"PULSE_SERVER", sound_->address()}});
  }
  // Connects and returns the events that came before `connected`.
  std::vector<Json> connectSession() {
    std::vector<Json> before;
    EXPECT_TRUE(
        viewer_.sendJson(command("connect", {{"host", "127.0.0.1"}, {"port", murmur_.port()}})));
    EXPECT_FALSE(viewer_.waitForEvent("connected", std::chrono::seconds(20), &before).is_null())
        << helper_.logText();
    return before;
  }
  void disconnectSession() {
    ASSERT_TRUE(viewer_.sendJson(command("disconnect")));
    ASSERT_FALSE(viewer_.waitForEvent("disconnected", std::chrono::seconds(20)).is_null());
  }
  Json errorAfter(const Json& cmd) {
    EXPECT_TRUE(viewer_.sendJson(cmd));
    return viewer_.waitForEvent("error", std::chrono::seconds(10));
  }
  Json deviceLists() {
    EXPECT_TRUE(viewer_.sendJson(command("refreshDevices")));
    return viewer_.waitForEvent("deviceLists", std::chrono::seconds(10));
  }
  bool logged(const std::string& line) {
    return helper_.waitForLog(line, std::chrono::seconds(10));
  }

  std::unique_ptr<SoundServer> sound_ = std::make_unique<PulseServer>();
  Murmur murmur_;
  HelperProcess helper_;
  ViewerConnection viewer_;
};

// The same session against each sound server a desktop runs.
class ServerSessionTest : public AudioSessionTest,
                          public ::testing::WithParamInterface<std::string> {
 protected:
  ServerSessionTest() { sound_ = makeSoundServer(GetParam()); }
};

TEST_P(ServerSessionTest, SessionAudioRunsOnTheChosenDevicesFollowsCommandsAndEndsWithTheSession) {
  startWithPulse(headsetSetup());
  const Json lists = deviceLists();
  EXPECT_EQ(lists["capture"], Json({"USB Headset Microphone", "Desk Microphone"}));
  EXPECT_EQ(lists["render"], Json({"USB Headset Speaker", "Headset"}));

  ASSERT_TRUE(viewer_.sendJson(command("setCaptureDevice", {{"name", "USB Headset Microphone"}})));
  ASSERT_TRUE(viewer_.sendJson(command("setRenderDevice", {{"name", "headset"}})));
  const std::vector<Json> before = connectSession();
  for (const Json& event : before) EXPECT_NE(event["event"], "error") << event.dump();

  EXPECT_TRUE(logged("audio stream created; muted=false")) << helper_.logText();
  EXPECT_TRUE(logged("MIC TRANSMITTING (StartSource ok)"));
  EXPECT_TRUE(
      logged("capture device open: \"USB Headset Microphone\" (48kHz mono s16, pulseaudio)"));
  EXPECT_TRUE(logged("playback device open: \"Headset\" (48kHz stereo s16, pulseaudio)"));
  EXPECT_TRUE(sound_->waitForStreams(true, [](const Streams& s) { return onlyOn(s, "headset"); }));
  EXPECT_TRUE(sound_->waitForStreams(false, [](const Streams& s) { return onlyOn(s, "usb_mic"); }));
  for (const auto& s : sound_->playbackStreams()) EXPECT_EQ(s.role, "phone");

  ASSERT_TRUE(viewer_.sendJson(command("setMute", {{"muted", true}})));
  EXPECT_TRUE(logged("mic StopSource (muted)"));
  ASSERT_TRUE(viewer_.sendJson(command("setMute", {{"muted", false}})));
  EXPECT_TRUE(logged("MIC TRANSMITTING (unmuted, StartSource ok)"));

  ASSERT_TRUE(viewer_.sendJson(command("setRenderDevice", {{"name", "USB Headset Speaker"}})));
  EXPECT_TRUE(
      sound_->waitForStreams(true, [](const Streams& s) { return onlyOn(s, "usb_speaker"); }));
  ASSERT_TRUE(viewer_.sendJson(command("setCaptureDevice", {{"name", "desk"}})));
  EXPECT_TRUE(
      sound_->waitForStreams(false, [](const Streams& s) { return onlyOn(s, "desk_mic"); }));
  EXPECT_TRUE(logged("capture device open: \"Desk Microphone\" (48kHz mono s16, pulseaudio)"));

  disconnectSession();
  EXPECT_TRUE(sound_->waitForStreams(true, none));
  EXPECT_TRUE(sound_->waitForStreams(false, none));
  for (const std::string& line : viewer_.drainLines()) {
    EXPECT_EQ(line.find("\"error\""), std::string::npos) << line;
  }
}

// Devices removed while the session runs: PulseAudio ends a stream whose device goes and that
// it cannot move elsewhere. Each direction's loss is told once; a choice made meanwhile is
// stored without an error, and the helper opens it by itself once it is there.
TEST_F(AudioSessionTest, LostDevicesAreToldOnceAndTheChosenOnesOpenWhenTheyAreBack) {
  startWithPulse(headsetSetup());
  connectSession();
  ASSERT_TRUE(
      sound_->waitForStreams(true, [](const Streams& s) { return onlyOn(s, "usb_speaker"); }));

  ASSERT_EQ(sound_->removeDevice("usb_speaker"), "");
  ASSERT_EQ(sound_->removeDevice("headset"), "");
  const Json renderLost = viewer_.waitForEvent("error", std::chrono::seconds(15));
  EXPECT_TRUE(renderLost.value("message", "").starts_with(
      "render device: playback device \"Default\" stopped: pulseaudio: "))
      << renderLost.dump() << helper_.logText();
  ASSERT_TRUE(viewer_.sendJson(command("setRenderDevice", {{"name", "Headset"}})));
  EXPECT_TRUE(sound_->waitForStreams(true, none));
  EXPECT_TRUE(sound_->waitForStreams(false, [](const Streams& s) { return onlyOn(s, "usb_mic"); }));

  ASSERT_EQ(sound_->removeAllDevices(), "");
  const Json captureLost = viewer_.waitForEvent("error", std::chrono::seconds(15));
  EXPECT_TRUE(captureLost.value("message", "").starts_with(
      "capture device: capture device \"Default\" stopped: pulseaudio: "))
      << captureLost.dump() << helper_.logText();
  ASSERT_TRUE(viewer_.sendJson(command("setCaptureDevice", {{"name", "Desk Microphone"}})));
  EXPECT_TRUE(sound_->waitForStreams(false, none));

  ASSERT_EQ(sound_->addSpeaker({"headset", "Headset"}), "");
  ASSERT_EQ(sound_->addMicrophone({"desk_mic", "Desk Microphone"}), "");
  EXPECT_TRUE(sound_->waitForStreams(true, [](const Streams& s) { return onlyOn(s, "headset"); }))
      << helper_.logText();
  EXPECT_TRUE(
      sound_->waitForStreams(false, [](const Streams& s) { return onlyOn(s, "desk_mic"); }));
  EXPECT_TRUE(logged("playback device open: \"Headset\" (48kHz stereo s16, pulseaudio)"));
  EXPECT_TRUE(logged("capture device open: \"Desk Microphone\" (48kHz mono s16, pulseaudio)"));
  for (const std::string& line : viewer_.drainLines()) {
    EXPECT_EQ(line.find("\"error\""), std::string::npos) << line;
  }
  // The viewer going away ends the session and its streams.
  viewer_.close();
  EXPECT_TRUE(sound_->waitForStreams(true, none)) << helper_.logText();
  EXPECT_TRUE(sound_->waitForStreams(false, none));
}

// PipeWire keeps a stream whose device goes, waiting for another: nothing is lost. A switch
// to a device that is not there fails, and a later switch restores.
class PipeWireSessionTest : public AudioSessionTest {
 protected:
  PipeWireSessionTest() { sound_ = makeSoundServer("pipewire"); }
};

TEST_F(PipeWireSessionTest, FailedSwitchReportsToTheViewerAndALaterSwitchRestoresTheDevice) {
  const std::string noDevice = "pulseaudio: Input/Output error";
  startWithPulse(headsetSetup());
  connectSession();
  ASSERT_TRUE(
      sound_->waitForStreams(true, [](const Streams& s) { return onlyOn(s, "usb_speaker"); }));
  ASSERT_EQ(sound_->removeDevice("usb_speaker"), "");
  ASSERT_EQ(sound_->removeDevice("headset"), "");
  EXPECT_EQ(errorAfter(command("setRenderDevice", {{"name", "Headset"}}))["message"],
            "render device: open playback device \"Default\": " + noDevice);
  EXPECT_TRUE(sound_->waitForStreams(true, none));
  ASSERT_EQ(sound_->removeAllDevices(), "");
  EXPECT_EQ(errorAfter(command("setCaptureDevice", {{"name", "Desk Microphone"}}))["message"],
            "capture device: open capture device \"Default\": " + noDevice);
  EXPECT_TRUE(sound_->waitForStreams(false, none));

  ASSERT_EQ(sound_->addSpeaker({"headset", "Headset"}), "");
  ASSERT_EQ(sound_->addMicrophone({"desk_mic", "Desk Microphone"}), "");
  ASSERT_TRUE(viewer_.sendJson(command("setRenderDevice", {{"name", "Headset"}})));
  ASSERT_TRUE(viewer_.sendJson(command("setCaptureDevice", {{"name", "Desk Microphone"}})));
  EXPECT_TRUE(sound_->waitForStreams(true, [](const Streams& s) { return onlyOn(s, "headset"); }));
  EXPECT_TRUE(
      sound_->waitForStreams(false, [](const Streams& s) { return onlyOn(s, "desk_mic"); }));
  for (const std::string& line : viewer_.drainLines()) {
    EXPECT_EQ(line.find("\"error\""), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerSessionTest, ::testing::ValuesIn(soundServerKinds()),
                         SoundServerKindName());

TEST_F(AudioSessionTest, CaptureThatCannotOpenIsReportedBeforeConnectedAndTheSessionGoesOn) {
  startWithPulse({});  // a server without any device
  const Json lists = deviceLists();
  EXPECT_EQ(lists["capture"], Json::array());
  EXPECT_EQ(lists["render"], Json::array());

  const std::vector<Json> before = connectSession();
  const std::string error = std::string("open capture device \"Default\": ") + kNoDevice;
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), Json({{"event", "error"}, {"message", "audio init: " + error}}));
  EXPECT_TRUE(logged("AUDIO INIT FAILED (audio): " + error));
  EXPECT_TRUE(sound_->waitForStreams(true, none));
  EXPECT_TRUE(sound_->waitForStreams(false, none));
  // Without a stream a device choice is only kept, and mute only remembered.
  ASSERT_TRUE(viewer_.sendJson(command("setCaptureDevice", {{"name", "anything"}})));
  ASSERT_TRUE(viewer_.sendJson(command("setMute", {{"muted", true}})));
  EXPECT_TRUE(logged("setMute received: muted=true (stream=false)"));
  disconnectSession();
}

// Without a PulseAudio server the ALSA configuration decides what there is.
struct AlsaCase {
  const char* what;
  std::string config;                // text of the ALSA configuration; %DIR% is the test folder
  std::vector<std::string> devices;  // what refreshDevices lists, both ways
  std::string audioInit;             // the error of the session, empty when audio starts
  // Every line about ALSA that the helper logs once its audio context is up, to the end of
  // the session: the devices opened, or the one line of a failed open.
  std::vector<std::string> alsaLines;
};
void PrintTo(const AlsaCase& c, std::ostream* out) { *out << c.what; }

class AlsaSessionTest : public AudioSessionTest, public ::testing::WithParamInterface<AlsaCase> {
 protected:
  std::vector<std::string> alsaLinesAfterContext() const {
    std::vector<std::string> lines;
    bool up = false;
    std::istringstream log(helper_.runLogText());
    for (std::string line; std::getline(log, line);) {
      const std::size_t date = line.find(' ');
      const std::size_t time = date == std::string::npos ? date : line.find(' ', date + 1);
      const std::string message = time == std::string::npos ? line : line.substr(time + 1);
      if (up && message.find("alsa") != std::string::npos) lines.push_back(message);
      if (message == "audio context ready (backend alsa)") up = true;
    }
    return lines;
  }
};

TEST_P(AlsaSessionTest, AlsaServesWhenNoPulseAudioServerAnswers) {
  const AlsaCase& c = GetParam();
  TempDir dir;
  std::string config = c.config;
  for (std::size_t at; (at = config.find("%DIR%")) != std::string::npos;) {
    config.replace(at, 5, dir.path());
  }
  std::ofstream(dir.path() + "/asound.conf") << config;
  startHelper({{"PULSE_SERVER", "unix:" + dir.path() + "/no-server"},
               {"ALSA_CONFIG_PATH", dir.path() + "/asound.conf"}});
  const Json lists = deviceLists();
  EXPECT_EQ(lists["capture"], Json(c.devices));
  EXPECT_EQ(lists["render"], Json(c.devices));

  const std::vector<Json> before = connectSession();
  if (c.audioInit.empty()) {
    EXPECT_TRUE(logged("audio stream created; muted=false")) << helper_.logText();
  } else {
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back()["message"], "audio init: " + c.audioInit) << helper_.logText();
  }
  disconnectSession();
  EXPECT_EQ(alsaLinesAfterContext(), c.alsaLines) << helper_.logText();
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, AlsaSessionTest,
    ::testing::Values(
        // Hints of plugins only (no card): the default device is all there is to choose.
        AlsaCase{"plugins_beside_the_default",
                 R"(pcm.null { type null }
pcm.!default { type null }
pcm.filespeaker { type file slave.pcm "null" file "%DIR%/played.raw" format "raw"
  hint { show on description "File Speaker" } }
pcm.speexrate { type null hint { show on description "Rate Converter Plugin Using Speex Resampler" } }
)",
                 {"Default"},
                 "",
                 {"capture device open: \"Default\" (48kHz mono s16, alsa)",
                  "playback device open: \"Default\" (48kHz stereo s16, alsa)"}},
        // A machine without sound cards: the default device leads to a card that is not
        // there, and the library explains that in several lines of its own.
        AlsaCase{"no_sound_card",
                 R"(pcm.!default { type plug slave.pcm "cardless" }
pcm.cardless { type hw card { @func card_inum card "0" } }
)",
                 {"Default"},
                 "open capture device \"Default\": alsa: No such file or directory",
                 {"AUDIO INIT FAILED (audio): open capture device \"Default\": alsa: No such "
                  "file or directory"}},
        AlsaCase{"no_device_at_all",
                 "pcm.nothing { type null }\n",
                 {},
                 "open capture device \"Default\": alsa: No such file or directory",
                 {"AUDIO INIT FAILED (audio): open capture device \"Default\": alsa: No such "
                  "file or directory"}}),
    [](const ::testing::TestParamInfo<AlsaCase>& info) { return info.param.what; });

TEST_F(AudioSessionTest, NoSoundSystemAtAllFailsEverySessionWithTheContextError) {
  TempDir dir;
  std::ofstream(dir.path() + "/asound.conf") << "pcm.default { type null\n";  // unreadable
  startHelper({{"PULSE_SERVER", "unix:" + dir.path() + "/no-server"},
               {"ALSA_CONFIG_PATH", dir.path() + "/asound.conf"}});
  const Json lists = deviceLists();
  EXPECT_EQ(lists["capture"], Json::array());
  EXPECT_EQ(lists["render"], Json::array());
  const std::vector<Json> before = connectSession();
  ASSERT_FALSE(before.empty());
  const std::string message = before.back().value("message", "");
  EXPECT_TRUE(message.starts_with("audio init: pulseaudio: ")) << message;
  EXPECT_NE(message.find("; alsa: "), std::string::npos) << message;
  EXPECT_TRUE(
      logged("audio context init FAILED: " + message.substr(std::string("audio init: ").size())));
  disconnectSession();
}

}  // namespace
}  // namespace parlotta::testing
