// The device catalogue against a real PulseAudio server with virtual devices: the lists the
// viewer sees, which device a requested name opens, and the log lines on the way.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/context.h"
#include "audio/devices.h"
#include "audio_test_support.h"

namespace parlotta::audio {
namespace {

using backend::DeviceType;
using test::LogCapture;

// Builds the virtual devices once, in a function-local static, so every caller gets the same
// object. The order of the entries matters: the list test compares against it and partial matches
// take the first hit. The names collide on purpose: "studio" identifies "Monitor Speakers" while
// "Studio" describes studio_b, and "Headset" is both a full description and part of the earlier
// "USB Headset Speaker". Renaming or reordering an entry changes what the resolve cases prove.
const parlotta::testing::PulseSetup& catalogueSetup() {
  static const parlotta::testing::PulseSetup setup{
      .speakers = {{"usb_speaker", "USB Headset Speaker"},
                   {"plain_headset", "Headset"},
                   {"studio", "Monitor Speakers"},
                   {"studio_b", "Studio"},
                   {"salon", "Écouteurs Salon"}},
      .microphones = {{"usb_mic", "USB Headset Microphone"}, {"desk_mic", "Desk Microphone"}},
      .defaultSpeaker = "usb_speaker",
      .defaultMicrophone = "usb_mic",
  };
  return setup;
}

class CatalogueTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a server that did not start
  // shows up as its start error and not as a row of wrong device lists.
  void SetUp() override {
    auto& shared = test::SharedPulse::instance(catalogueSetup());
    ASSERT_EQ(shared.startError(), "");
  }
};

TEST_F(CatalogueTest, ListsExactlyTheVirtualDevicesByDescriptionInServerOrder) {
  const DeviceLists lists = enumerateDevices();
  // Sink monitors are not microphones and are left out.
  EXPECT_EQ(lists.capture, (std::vector<std::string>{"USB Headset Microphone", "Desk Microphone"}));
  // Whole vectors are compared, so an extra device, a missing one or a changed order fails, as
  // does a description whose non-ASCII bytes were altered.
  EXPECT_EQ(lists.render,
            (std::vector<std::string>{"USB Headset Speaker", "Headset", "Monitor Speakers",
                                      "Studio", "Écouteurs Salon"}));
}

TEST_F(CatalogueTest, ContextIsCreatedOnceAndLogsItsBackendOnce) {
  for (int i = 0; i < 3; ++i) enumerateDevices();
  auto first = audioContext();
  auto second = audioContext();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_STREQ((*first)->name(), "pulseaudio");
  // Reads from position 0 and not from a fresh mark: an earlier test in the same process may
  // already have created the context, and its line must still be counted.
  const auto lines = LogCapture::instance().linesSince(0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "audio context ready (backend pulseaudio)"), 1)
      << LogCapture::instance().all();
}

// One requested name and what it must resolve to. The text in `what` becomes the test's name
// suffix, so it has to be unique and made of letters, digits and underscores.
struct ResolveCase {
  const char* what;
  DeviceType type;
  std::string requested;
  std::optional<std::string> id;  // none: the system default
  std::string displayName;
  std::string logLine;  // empty: the resolution logs nothing
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ResolveCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ResolveCase& c, std::ostream* out) { *out << c.what; }

// Adds the parameter through WithParamInterface because CatalogueTest already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class ResolveTest : public CatalogueTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveTest, OpensTheDeviceTheNameStandsFor) {
  const ResolveCase& c = GetParam();
  // Taken before the call, so that lines logged by earlier cases or by other tests are not counted
  // against this one.
  const std::size_t mark = LogCapture::instance().mark();
  const ResolvedDevice resolved = resolveDeviceID(c.type, c.requested);
  EXPECT_EQ(resolved.id, c.id);
  EXPECT_EQ(resolved.displayName, c.displayName);
  const auto lines = LogCapture::instance().linesSince(mark);
  if (c.logLine.empty()) {
    // The streamed front() is evaluated only when the expectation fails, which means there is a
    // line to show.
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    EXPECT_EQ(lines, std::vector<std::string>{c.logLine});
  }
}

// The cases fix the order of the rules: blank and default words, then identifier, then full
// description, then the first description containing the text, then the system default. "headset"
// also occurs in the earlier "USB Headset Speaker", yet the full match "Headset" wins; "speaker"
// fits two descriptions and takes the first. Case and outer blanks are ignored throughout. Only an
// identifier match and a failed lookup log a line, where playback appears as 1 and capture as 2.
INSTANTIATE_TEST_SUITE_P(
    Names, ResolveTest,
    ::testing::Values(
        ResolveCase{"blank", DeviceType::playback, "", std::nullopt, "Default", ""},
        ResolveCase{"default_in_blanks", DeviceType::playback, "  default \t", std::nullopt,
                    "Default", ""},
        ResolveCase{"default_capitals", DeviceType::capture, "DEFAULT", std::nullopt, "Default",
                    ""},
        ResolveCase{"no_device_lower_case", DeviceType::capture, "no device", std::nullopt,
                    "Default", ""},
        ResolveCase{"exact_beats_earlier_partial", DeviceType::playback, "headset", "plain_headset",
                    "Headset", ""},
        ResolveCase{"partial_prefix", DeviceType::playback, "usb", "usb_speaker",
                    "USB Headset Speaker", ""},
        ResolveCase{"partial_first_in_order", DeviceType::playback, "speaker", "usb_speaker",
                    "USB Headset Speaker", ""},
        ResolveCase{"identifier_beats_exact_name", DeviceType::playback, "STUDIO", "studio",
                    "Monitor Speakers",
                    "audio: matched 1 device by endpoint ID -> \"Monitor Speakers\""},
        ResolveCase{"capture_identifier", DeviceType::capture, " desk_mic ", "desk_mic",
                    "Desk Microphone",
                    "audio: matched 2 device by endpoint ID -> \"Desk Microphone\""},
        ResolveCase{"exact_name_trimmed", DeviceType::capture, "  desk microphone ", "desk_mic",
                    "Desk Microphone", ""},
        ResolveCase{"capture_partial", DeviceType::capture, "microphone", "usb_mic",
                    "USB Headset Microphone", ""},
        ResolveCase{"non_ascii_case", DeviceType::playback, "ÉCOUTEURS SALON", "salon",
                    "Écouteurs Salon", ""},
        ResolveCase{"non_ascii_partial", DeviceType::playback, "écouteurs", "salon",
                    "Écouteurs Salon", ""},
        ResolveCase{"kind_is_kept_apart", DeviceType::capture, "Headset Speaker", std::nullopt,
                    "Default",
                    "audio: requested 2 device \"Headset Speaker\" not found; using system "
                    "default"},
        ResolveCase{"unknown", DeviceType::playback, " Nowhere ", std::nullopt, "Default",
                    "audio: requested 1 device \"Nowhere\" not found; using system default"}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) { return info.param.what; });

struct SinkCase {
  std::string message;
  std::string logLine;  // empty: dropped
};

class LogSinkTest : public ::testing::TestWithParam<SinkCase> {};

// Needs no audio server, hence the plain parameterized fixture. The comparison with a one-element
// vector also fails if one message is logged as several lines.
TEST_P(LogSinkTest, TrimsAndDropsBlankMessages) {
  const SinkCase& c = GetParam();
  const std::size_t mark = LogCapture::instance().mark();
  audioLogSink(c.message);
  const auto lines = LogCapture::instance().linesSince(mark);
  if (c.logLine.empty()) {
    EXPECT_TRUE(lines.empty());
  } else {
    EXPECT_EQ(lines, std::vector<std::string>{c.logLine});
  }
}

// Only the outer whitespace goes: "\t  two words  \r\n" keeps its inner blank and becomes "audio:
// two words". A message that is blank after trimming logs nothing, not even the bare prefix.
INSTANTIATE_TEST_SUITE_P(Messages, LogSinkTest,
                         ::testing::Values(SinkCase{"device lost\n", "audio: device lost"},
                                           SinkCase{"\t  two words  \r\n", "audio: two words"},
                                           SinkCase{" \n\t ", ""}, SinkCase{"", ""}));

}  // namespace
}  // namespace parlotta::audio
