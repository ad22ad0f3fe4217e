// The ALSA backend, used when no PulseAudio server answers: a private ALSA configuration
// with null and file devices stands in for sound cards.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "audio/context.h"
#include "audio/devices.h"
#include "audio/stream.h"
#include "audio_test_support.h"

namespace parlotta::audio {
namespace {

using backend::DeviceType;
using test::eventually;
using test::LogCapture;

// The configuration folder: a speaker that writes to a file, a microphone that reads from one,
// a plain null device, and a card that does not exist.
class AlsaWorld {
 public:
  static AlsaWorld& instance() {
    static AlsaWorld world;
    return world;
  }
  std::string played() const { return dir_.path() + "/played.raw"; }

 private:
  AlsaWorld() {
    LogCapture::instance();
    const std::string mic = dir_.path() + "/mic.raw";
    std::ofstream(mic, std::ios::binary)
        .write(std::string(48000 * 2 * 20, '\x10').data(), 48000 * 2 * 20);
    std::ofstream(dir_.path() + "/asound.conf") << R"(
pcm.plug { @args [ SLAVE ] @args.SLAVE { type string } type plug slave.pcm $SLAVE }
pcm.!default { type null }
pcm.null { type null }
pcm.nullout { type null hint { show on description "Null Output" } }
pcm.filespeaker {
  type file slave.pcm "null" file ")" + played() + R"(" format "raw"
  hint { show on description "File Speaker" }
}
pcm.filemic {
  type file slave.pcm "null" file "/dev/null" infile ")" +
                                                       mic + R"(" format "raw"
  hint { show on description "File Microphone" }
}
pcm.broken { type hw card 97 hint { show on description "Broken Card" } }
)";
    ::setenv("PULSE_SERVER", ("unix:" + dir_.path() + "/no-server").c_str(), 1);
    ::setenv("ALSA_CONFIG_PATH", (dir_.path() + "/asound.conf").c_str(), 1);
  }
  parlotta::testing::TempDir dir_;
};

class AlsaTest : public ::testing::Test {
 protected:
  void SetUp() override { AlsaWorld::instance(); }
  std::shared_ptr<test::FakeTransport> transport_ = std::make_shared<test::FakeTransport>();
  Result<std::shared_ptr<AudioStream>> create(const std::string& capture,
                                              const std::string& render) {
    return newAudioStream(
        transport_, capture, render, [](const std::string&, bool, float) {}, 1.0, 1.0);
  }
};

std::uintmax_t sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
}

TEST_F(AlsaTest, AlsaServesWhenNoPulseAudioServerAnswers) {
  auto context = audioContext();
  ASSERT_TRUE(context.ok()) << context.error().message();
  EXPECT_STREQ((*context)->name(), "alsa");
  const auto lines = LogCapture::instance().linesSince(0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "audio context ready (backend alsa)"), 1);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("audio: no PulseAudio server (pulseaudio: ") &&
           line.ends_with("); trying alsa");
  })) << LogCapture::instance().all();
}

TEST_F(AlsaTest, CatalogueListsTheHintedDevicesByDescription) {
  // The configuration's hints name no direction, so each device is offered both ways.
  const std::vector<std::string> all = {"Null Output", "File Speaker", "File Microphone",
                                        "Broken Card"};
  const DeviceLists lists = enumerateDevices();
  EXPECT_EQ(lists.capture, all);
  EXPECT_EQ(lists.render, all);
}

TEST_F(AlsaTest, NamesResolveToPcmNames) {
  EXPECT_EQ(resolveDeviceID(DeviceType::playback, "file speaker").id, "filespeaker");
  EXPECT_EQ(resolveDeviceID(DeviceType::playback, "NULLOUT").id, "nullout");
  EXPECT_EQ(resolveDeviceID(DeviceType::capture, "microphone").id, "filemic");
  EXPECT_EQ(resolveDeviceID(DeviceType::capture, "none such").id, std::nullopt);
}

TEST_F(AlsaTest, StreamCarriesTheMicrophoneAndFeedsTheSpeakerUntilDestroyed) {
  const std::size_t mark = LogCapture::instance().mark();
  auto stream = create("File Microphone", "File Speaker");
  ASSERT_TRUE(stream.ok()) << stream.error().message() << LogCapture::instance().since(mark);
  EXPECT_TRUE(LogCapture::instance().hasLineSince(
      mark, "capture device open: \"File Microphone\" (48kHz mono s16, alsa)"));
  EXPECT_TRUE(LogCapture::instance().hasLineSince(
      mark, "playback device open: \"File Speaker\" (48kHz mono s16, alsa)"));

  ASSERT_EQ((*stream)->StartSource(), std::nullopt);
  std::optional<voice::Samples> frame;
  ASSERT_EQ(transport_->senders().at(0)->takeFor(std::chrono::seconds(10), frame),
            test::RecordingSender::Taken::item);
  EXPECT_EQ(frame->size(), 480u);
  EXPECT_TRUE(eventually([&] { return sizeOf(AlsaWorld::instance().played()) > 0; }));

  (*stream)->Destroy();
  // Released devices run no more: the speaker's file stops growing.
  const auto atRelease = sizeOf(AlsaWorld::instance().played());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sizeOf(AlsaWorld::instance().played()), atRelease);
  EXPECT_TRUE(transport_->senders().at(0)->finished());
}

TEST_F(AlsaTest, DeviceThatCannotOpenFailsCreationAndSwitchWithTheLibrarysWords) {
  auto failed = create("Broken Card", "");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("open capture device \"Broken Card\": alsa: "))
      << failed.error().message();
  EXPECT_EQ(transport_->senders().at(0)->waiting(), 0u);  // nothing was sent

  auto stream = create("", "");
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  const Status switched = (*stream)->setRenderDevice("broken");
  ASSERT_TRUE(switched.has_value());
  EXPECT_TRUE(switched->message().starts_with("open playback device \"Broken Card\": alsa: "))
      << switched->message();
  EXPECT_FALSE((*stream)->playbackOpen());
  EXPECT_EQ((*stream)->setRenderDevice("Null Output"), std::nullopt);
  EXPECT_TRUE((*stream)->playbackOpen());
  (*stream)->Destroy();
}

}  // namespace
}  // namespace parlotta::audio
