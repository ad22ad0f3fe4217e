// The ALSA backend, used when no PulseAudio server answers: a private ALSA configuration
// with null and file devices stands in for sound cards.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "audio/backend/alsa_catalogue.h"
#include "audio/context.h"
#include "audio/devices.h"
#include "audio/stream.h"
#include "audio_test_support.h"

namespace parlotta::audio {
namespace {

using backend::DeviceType;
using test::eventually;
using test::LogCapture;

// The configuration folder. A desktop's configuration has hints for plugins that are no
// device of their own; those are here beside the default device. Cards come next: a machine
// without sound cards gives no card hints, so each card device is declared under the name the
// hint walk gives a real one ("hw:CARD=PCH,DEV=0"), and pcm.hw maps those names, as the
// system's maps them to the hardware, to a PCM of this file: a headset that plays into a file
// and records from one, two devices of a built-in card (one of them output only), a webcam
// microphone (input only) and a card that has gone away.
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
    std::ofstream(dir_.path() + "/asound.conf") << R"conf(
pcm.plug { @args [ SLAVE ] @args.SLAVE { type string } type plug slave.pcm $SLAVE }
pcm.!default { type null hint { show on description "Default Audio Device" } }
pcm.null { type null hint { show on description "Discard all samples (playback) or generate zero samples (capture)" } }
pcm.speexrate { type null hint { show on description "Rate Converter Plugin Using Speex Resampler" } }
pcm.upmix { type null hint { show on description "Plugin for channel upmix (4,6,8)" } }
pcm.pulse { type null hint { show on description "PulseAudio Sound Server" } }

pcm.hw {
  @args [ CARD DEV ]
  @args.CARD { type string }
  @args.DEV { type integer }
  type empty
  slave.pcm { @func concat strings [ "card_" $CARD "_" $DEV ] }
  hint.description { @func refer name { @func concat strings [ "card." $CARD "." $DEV ] } }
}
pcm.plughw {
  @args [ CARD DEV ]
  @args.CARD { type string }
  @args.DEV { type integer }
  type plug
  slave.pcm { @func concat strings [ "hw:CARD=" $CARD ",DEV=" $DEV ] }
  hint.description { @func refer name { @func concat strings [ "card." $CARD "." $DEV ] } }
}
pcm.sysdefault {
  @args [ CARD ]
  @args.CARD { type string }
  type null
  hint.description { @func refer name { @func concat strings [ "card." $CARD ".0" ] } }
}
card.Headset.0 "USB Headset, USB Audio
Direct hardware device without any conversions"
card.PCH.0 "HDA Intel PCH, ALC892 Analog
Direct hardware device without any conversions"
card.PCH.3 "HDA Intel PCH, HDMI 0
Direct hardware device without any conversions|IOIDOutput"
card.Webcam.0 "Webcam, USB Audio
Direct hardware device without any conversions|IOIDInput"
card.Gone.0 "Unplugged Card, USB Audio
Direct hardware device without any conversions"
pcm.card_Headset_0 {
  type asym
  playback.pcm { type file slave.pcm "null" file ")conf" +
                                                       played() + R"conf(" format "raw" }
  capture.pcm { type file slave.pcm "null" file "/dev/null" infile ")conf" +
                                                       mic + R"conf(" format "raw" }
}
pcm.card_PCH_0 { type null }
pcm.card_PCH_3 { type null }
pcm.card_Webcam_0 { type null }
pcm.card_Gone_0 { type hw card 97 }

pcm."hw:CARD=Headset,DEV=0" {}
pcm."plughw:CARD=Headset,DEV=0" {}
pcm."sysdefault:CARD=Headset" {}
pcm."hw:CARD=PCH,DEV=0" {}
pcm."hw:CARD=PCH,DEV=3" {}
pcm."hw:CARD=Webcam,DEV=0" {}
pcm."hw:CARD=Gone,DEV=0" {}
)conf";
    ::setenv("PULSE_SERVER", ("unix:" + dir_.path() + "/no-server").c_str(), 1);
    ::setenv("ALSA_CONFIG_PATH", (dir_.path() + "/asound.conf").c_str(), 1);
  }
  parlotta::testing::TempDir dir_;
};

class AlsaTest : public ::testing::Test {
 protected:
  void SetUp() override { AlsaWorld::instance(); }
  std::shared_ptr<test::FakeTransport> transport_ = std::make_shared<test::FakeTransport>();
  Result<std::unique_ptr<AudioStream>> create(const std::string& capture,
                                              const std::string& render) {
    return newAudioStream(
        *transport_, capture, render, [](const std::string&, bool, float) {}, 1.0, 1.0);
  }
};

std::uintmax_t sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
}

TEST_F(AlsaTest, AlsaServesWhenNoPulseAudioServerAnswers) {
  auto context = audioContext();
  ASSERT_TRUE(context.has_value()) << context.error().message();
  EXPECT_STREQ((*context)->name(), "alsa");
  const auto lines = LogCapture::instance().linesSince(0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "audio context ready (backend alsa)"), 1);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("audio: no PulseAudio server (pulseaudio: ") &&
           line.ends_with("); trying alsa");
  })) << LogCapture::instance().all();
}

TEST_F(AlsaTest, CatalogueListsTheDefaultAndEachCardDeviceByItsCardButNoPlugin) {
  const DeviceLists lists = enumerateDevices();
  EXPECT_EQ(lists.capture, (std::vector<std::string>{
                               "Default", "USB Headset, USB Audio", "HDA Intel PCH, ALC892 Analog",
                               "Webcam, USB Audio", "Unplugged Card, USB Audio"}));
  EXPECT_EQ(lists.render, (std::vector<std::string>{
                              "Default", "USB Headset, USB Audio", "HDA Intel PCH, ALC892 Analog",
                              "HDA Intel PCH, HDMI 0", "Unplugged Card, USB Audio"}));
}

// Which hints name one device of a card. The DEV of other plugins is no device number (the
// second HDMI output is "hdmi:CARD=PCH,DEV=1" but hardware device 7), so only the direct
// device and its plug wrapper count.
TEST(AlsaCardDevice, OnlyTheHintsOfACardsDirectDeviceNameOne) {
  using backend::cardDevicePcm;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"hw:CARD=PCH,DEV=0", "hw:CARD=PCH,DEV=0"},
      {"plughw:CARD=PCH,DEV=3", "hw:CARD=PCH,DEV=3"},
      {"hw:DEV=1,CARD=Headset", "hw:CARD=Headset,DEV=1"},
      {"hdmi:CARD=PCH,DEV=1", std::nullopt},
      {"front:CARD=PCH,DEV=0", std::nullopt},
      {"sysdefault:CARD=PCH", std::nullopt},
      {"hw:CARD=PCH", std::nullopt},
      {"hw:CARD=PCH,DEV=x", std::nullopt},
      {"hw:CARD=,DEV=0", std::nullopt},
      {"hw:CARD=PCH,DEV=0,SUBDEV=1", std::nullopt},
      {"pulse", std::nullopt},
  };
  for (const auto& [hint, pcm] : cases) EXPECT_EQ(cardDevicePcm(hint), pcm) << hint;
}

TEST_F(AlsaTest, NamesAndIdentifierTextsResolveToCardDevices) {
  const std::size_t mark = LogCapture::instance().mark();
  EXPECT_EQ(resolveDeviceID(DeviceType::playback, "hw:card=pch,dev=3").id, "hw:CARD=PCH,DEV=3");
  EXPECT_TRUE(LogCapture::instance().hasLineSince(
      mark, "audio: matched 1 device by endpoint ID -> \"HDA Intel PCH, HDMI 0\""));
  EXPECT_EQ(resolveDeviceID(DeviceType::capture, "webcam").id, "hw:CARD=Webcam,DEV=0");
  EXPECT_EQ(resolveDeviceID(DeviceType::playback, "usb headset, usb audio").id,
            "hw:CARD=Headset,DEV=0");
  // Plugins are no devices, whether named by their description or by their PCM name.
  EXPECT_EQ(resolveDeviceID(DeviceType::playback, "Speex Resampler").id, std::nullopt);
  EXPECT_EQ(resolveDeviceID(DeviceType::capture, "pulse").id, std::nullopt);
  EXPECT_EQ(resolveDeviceID(DeviceType::capture, "HDMI").id, std::nullopt);  // output only
}

TEST_F(AlsaTest, StreamCarriesTheMicrophoneAndFeedsTheSpeakerUntilDestroyed) {
  const std::size_t mark = LogCapture::instance().mark();
  auto stream = create("USB Headset", "USB Headset");
  ASSERT_TRUE(stream.has_value()) << stream.error().message() << LogCapture::instance().since(mark);
  EXPECT_TRUE(LogCapture::instance().hasLineSince(
      mark, "capture device open: \"USB Headset, USB Audio\" (48kHz mono s16, alsa)"));
  EXPECT_TRUE(LogCapture::instance().hasLineSince(
      mark, "playback device open: \"USB Headset, USB Audio\" (48kHz stereo s16, alsa)"));

  ASSERT_TRUE((*stream)->StartSource());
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

// The library describes a failed open in many lines of its own; the error says it in one.
TEST_F(AlsaTest, DeviceThatCannotOpenFailsCreationAndSwitchWithTheLibrarysWordsAlone) {
  ASSERT_TRUE(audioContext().has_value());
  const std::size_t mark = LogCapture::instance().mark();
  auto failed = create("Unplugged Card", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "open capture device \"Unplugged Card, USB Audio\": alsa: Invalid argument");
  EXPECT_EQ(transport_->senders().at(0)->waiting(), 0u);  // nothing was sent

  auto stream = create("", "");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  const Status switched = (*stream)->setRenderDevice("unplugged");
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error().message(),
            "open playback device \"Unplugged Card, USB Audio\": alsa: Invalid argument");
  EXPECT_FALSE((*stream)->playbackOpen());
  EXPECT_TRUE((*stream)->setRenderDevice("HDMI 0"));
  EXPECT_TRUE((*stream)->playbackOpen());
  (*stream)->Destroy();
  for (const std::string& line : LogCapture::instance().linesSince(mark)) {
    EXPECT_FALSE(line.starts_with("audio: alsa:")) << line;
  }
}

}  // namespace
}  // namespace parlotta::audio
