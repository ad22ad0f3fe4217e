// A helper at a laptop whose loudspeaker its microphone hears: Alice's helper plays Bob through
// an acoustic echo path (a delay, a loudspeaker that clips softly, a room, an attenuation) back
// into its own microphone. Bob, through his own helper, hears what Alice's helper sends: with
// the echo cancelled, hardly anything of himself while he talks alone, and Alice's own voice
// when both talk at once. Without it, his own voice comes back and Alice's avatar is shown
// speaking while only Bob talks (printed, not asserted: the residual may still pass the own
// voice activity's threshold for a moment on a busy machine).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/audio_format.h"
#include "fixtures/echo_path.h"
#include "fixtures/murmur.h"
#include "fixtures/speech.h"
#include "fixtures/voice_party.h"

namespace parlotta::testing {
namespace {

using namespace std::chrono_literals;

const char* kAliceId = "a11ce000-0000-4000-8000-00000000000a";
const char* kBobId = "b0b00000-0000-4000-8000-00000000000b";
const std::string kBobPhrase = "the quick brown fox jumps over the lazy dog";
const std::string kAlicePhrase = "seven silver swans swam silently seaward";

constexpr std::size_t kSecond = sampleRate;
// How long the canceller may take to learn the echo path once Bob's voice plays, and how long
// the echo is then measured.
constexpr std::size_t kConverging = 3 * kSecond;
constexpr std::size_t kMeasured = 4 * kSecond;

Samples looped(const std::string& phrase, std::size_t length) {
  const Samples once = spokenPhrase(phrase);
  Samples out;
  while (!once.empty() && out.size() < length) out.insert(out.end(), once.begin(), once.end());
  out.resize(length);
  return out;
}

template <typename T>
double rmsOf(const std::vector<T>& samples, std::size_t from, std::size_t to) {
  to = std::min(to, samples.size());
  if (from >= to) return 0;
  return rms(std::span<const T>(samples.data() + from, to - from));
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  bool cancelled;
};

class EchoCancellationTest : public MurmurSuite<::testing::TestWithParam<Case>> {
 protected:
  void SetUp() override {
    ASSERT_NE(murmur_, nullptr);
    ASSERT_FALSE(spokenPhrase(kBobPhrase).empty()) << "espeak-ng or sox failed";
    // The loudspeaker's sound takes 20 ms to the microphone, after up to 43 ms in the speaker's
    // pipe that the sound server does not report.
    ASSERT_EQ(alice.start(murmur_->port(), "pulseaudio",
                          PartySetup{.speakerChannels = 2,
                                     .helperArgs = GetParam().args,
                                     .echo = EchoSettings{.delay = 20ms}}),
              "");
    ASSERT_EQ(bob.start(murmur_->port(), "pulseaudio"), "");
    ASSERT_TRUE(bob.knows(alice));
  }

  // Returns once the echo path has put `samples` more into Alice's microphone.
  void waitForMicrophone(std::size_t samples) {
    const std::size_t until = alice.echo().written() + samples;
    while (alice.echo().written() < until) std::this_thread::sleep_for(20ms);
  }

  // Whether Alice's own avatar was shown speaking at any time between the two event marks.
  bool aliceShownSpeaking(std::size_t from, std::size_t to) {
    bool speaking = false;
    const std::vector<Json> events = alice.events().since(0);
    for (std::size_t i = 0; i < std::min(to, events.size()); ++i) {
      if (i >= from && speaking) return true;
      const Json& e = events[i];
      if (e["event"] == "speaking" && e["id"] == kAliceId) speaking = e["speaking"].get<bool>();
    }
    return speaking;
  }

  Party alice{"Alice_Laptop", kAliceId};
  Party bob{"Bob_Far_End", kBobId};
};

TEST_P(EchoCancellationTest, TheFarEndHearsLittleOfItselfAndTheNearEndThroughDoubleTalk) {
  const Case& c = GetParam();
  EXPECT_TRUE(alice.helper().waitForLog(
      c.cancelled ? "microphone processing: echo cancellation on, noise suppression on"
                  : "microphone processing: echo cancellation off, noise suppression on"))
      << alice.helper().logText();

  // Bob talks on and on; once his voice reaches Alice, the canceller has a while to learn.
  const Samples nearEnd = spokenPhrase(kAlicePhrase);
  bob.microphone().sayInBackground(
      looped(kBobPhrase, kConverging + kMeasured + nearEnd.size() + 6 * kSecond));
  ASSERT_FALSE(alice.events().waitFor(speakingOf(kBobId, true)).is_null())
      << alice.helper().logText();
  waitForMicrophone(kConverging);

  // Bob alone: his echo in Alice's microphone against what comes back to him.
  const std::size_t echoFrom = alice.echo().written();
  const std::size_t heardFrom = bob.speaker().played().size();
  const std::size_t eventsFrom = alice.events().mark();
  waitForMicrophone(kMeasured);
  const std::size_t echoTo = alice.echo().written();
  const std::size_t heardTo = bob.speaker().played().size();
  const std::size_t eventsTo = alice.events().mark();
  const double echo = rmsOf(alice.echo().recording().echo, echoFrom, echoTo);
  const double heard = rmsOf(bob.speaker().played(), heardFrom, heardTo);
  ASSERT_GT(echo, 100) << "Bob's voice does not reach Alice's microphone as echo";
  const double reductionDb = 20 * std::log10(echo / std::max(heard, 1.0));
  if (c.cancelled) {
    EXPECT_GE(reductionDb, 20) << "echo RMS " << echo << ", heard by Bob " << heard;
  } else {
    // The measure sees the echo when nothing cancels it.
    EXPECT_LT(reductionDb, 10) << "echo RMS " << echo << ", heard by Bob " << heard;
  }
  std::fprintf(stderr, "%s: Alice shown speaking while only Bob talked: %s\n", c.name,
               aliceShownSpeaking(eventsFrom, eventsTo) ? "yes" : "no");

  // Both talk: Alice's own voice reaches Bob.
  const std::size_t talkFrom = alice.echo().written();
  const std::size_t doubleTalkFrom = bob.speaker().played().size();
  alice.echo().talk(nearEnd);
  waitForMicrophone(nearEnd.size() + kSecond);
  while (bob.speaker().played().size() < doubleTalkFrom + nearEnd.size() + kSecond) {
    std::this_thread::sleep_for(20ms);
  }
  const std::vector<float> said = alice.echo().recording().nearEnd;
  // The talk starts within 10 ms of being asked for.
  Samples spoken;
  for (std::size_t i = talkFrom; i < std::min(said.size(), talkFrom + nearEnd.size() + 480); ++i) {
    spoken.push_back(std::int16_t(said[i]));
  }
  const Samples played = bob.speaker().played();
  const Samples heardDoubleTalk(played.begin() + std::ptrdiff_t(doubleTalkFrom), played.end());
  EXPECT_GT(heardCorrelation(spoken, heardDoubleTalk), 0.6)
      << "Alice's voice is lost while Bob talks";
  std::fprintf(stderr, "%s: echo reduced %.1f dB; double talk: %.2f\n", c.name, reductionDb,
               heardCorrelation(spoken, heardDoubleTalk));
}

INSTANTIATE_TEST_SUITE_P(
    Microphone, EchoCancellationTest,
    ::testing::Values(Case{"cancelled", {}, true},
                      Case{"not_cancelled", {"-echo-cancellation=false"}, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlotta::testing
