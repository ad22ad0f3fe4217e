// No sound system at all: no PulseAudio server answers and the ALSA configuration cannot be
// read. The context fails once, for good, and every user of it hears the same error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "audio/context.h"
#include "audio/devices.h"
#include "audio/stream.h"
#include "audio_test_support.h"
#include "bridge/bridge_audio.h"

namespace parlotta::audio {
namespace {

using backend::DeviceType;
using test::LogCapture;

// Both tests run against one process-wide failure: the environment set here has to be in place
// before the first audioContext() call, because its error is kept for the rest of the program.
class NoBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the directory outlives each test and the paths in the environment stay valid.
    static parlotta::testing::TempDir dir;
    // The static initialiser runs for the first test only; later ones reuse its result.
    static const bool ready = [] {
      // Capturing starts before anything can fail, since the count of init failures reads the log
      // from its beginning.
      LogCapture::instance();
      // The temporary stream is closed at the end of this statement, so the broken configuration
      // is on disk before ALSA reads it.
      std::ofstream(dir.path() + "/asound.conf") << "pcm.default { type null \n";  // unclosed
      ::setenv("PULSE_SERVER", ("unix:" + dir.path() + "/no-server").c_str(), 1);
      ::setenv("ALSA_CONFIG_PATH", (dir.path() + "/asound.conf").c_str(), 1);
      return true;
    }();
    ASSERT_TRUE(ready);
  }
};

TEST_F(NoBackendTest, ContextFailureIsLoggedOnceAndEveryUserGetsIt) {
  auto context = audioContext();
  ASSERT_FALSE(context.has_value());
  const std::string error = context.error().message();
  // One message carries both backends' errors, PulseAudio's first, then ALSA's after a semicolon.
  EXPECT_TRUE(error.starts_with("pulseaudio: ")) << error;
  EXPECT_NE(error.find("; alsa: "), std::string::npos) << error;

  EXPECT_EQ(audioContext().error().message(), error);
  const DeviceLists lists = enumerateDevices();
  EXPECT_TRUE(lists.capture.empty());
  EXPECT_TRUE(lists.render.empty());

  // A name cannot be looked up: the default under the name asked for, silently.
  const std::size_t mark = LogCapture::instance().mark();
  const ResolvedDevice resolved = resolveDeviceID(DeviceType::playback, " Headset ");
  EXPECT_EQ(resolved.id, std::nullopt);
  // The spaces around the name are trimmed although no device list exists to match it against.
  EXPECT_EQ(resolved.displayName, "Headset");
  EXPECT_TRUE(LogCapture::instance().linesSince(mark).empty());

  auto transport = std::make_shared<test::FakeTransport>();
  auto stream = newAudioStream(
      *transport, "", "", [](const std::string&, bool, float) {}, 1, 1);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), error);
  // A failed stream must leave no sender behind on the transport.
  EXPECT_TRUE(transport->senders().empty());

  // Read from mark 0, so an attempt by the other test would count too.
  const auto lines = LogCapture::instance().linesSince(0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "audio context init FAILED: " + error), 1)
      << LogCapture::instance().all();
}

TEST_F(NoBackendTest, EverySessionReportsAudioInitToTheViewer) {
  // Asking first puts the context's own failure line before the mark below.
  const std::string error = audioContext().error().message();
  auto events = std::make_shared<test::RecordingEvents>();
  AgentIdentity agent;
  bridge::SpeakingReporter speaking(*events, agent);
  OwnPlace place;
  bridge::BridgeAudio audio(*events, speaking, place);
  const std::size_t mark = LogCapture::instance().mark();
  auto transport = std::make_shared<test::FakeTransport>();
  // Two sessions with a stop between them: each start reports the error again, and stopping a
  // session that never got a stream reports nothing.
  audio.startAudio(*transport);
  audio.stopAudio();
  audio.startAudio(*transport);
  EXPECT_EQ(events->errorMessages(),
            (std::vector<std::string>{"audio init: " + error, "audio init: " + error}));
  EXPECT_TRUE(LogCapture::instance().hasLineSince(mark, "AUDIO INIT FAILED (audio): " + error));
  EXPECT_EQ(audio.stream(), nullptr);
}

}  // namespace
}  // namespace parlotta::audio
