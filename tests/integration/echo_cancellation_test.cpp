// A helper at a laptop whose loudspeaker its microphone hears: Alice's helper plays Bob through
// an acoustic echo path (a delay, a loudspeaker that clips softly, a room, an attenuation) back
// into its own microphone. Bob, through his own helper, hears what Alice's helper sends: with
// the echo cancelled, hardly anything of himself while he talks alone, and Alice's own voice
// when both talk at once; and Alice's avatar is shown speaking only when she talks. Without it,
// his own voice comes back and her avatar is shown speaking while only Bob talks.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/echo_call.h"
#include "fixtures/speech.h"
#include "fixtures/voice_party.h"

namespace parlotta::testing {
namespace {

const std::string kBobPhrase = "the quick brown fox jumps over the lazy dog";
const std::string kAlicePhrase = "seven silver swans swam silently seaward";

constexpr std::size_t kSecond = EchoCall::second;
// How long the canceller may take to learn the echo path once Bob's voice plays, and how long
// the echo is then measured.
constexpr std::size_t kConverging = 3 * kSecond;
constexpr std::size_t kMeasured = 4 * kSecond;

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
    ASSERT_EQ(call.start(murmur_->port(), GetParam().args), "");
  }

  EchoCall call;
};

TEST_P(EchoCancellationTest, TheFarEndHearsLittleOfItselfAndTheNearEndThroughDoubleTalk) {
  const Case& c = GetParam();
  EXPECT_TRUE(call.alice.helper().waitForLog(
      c.cancelled ? "microphone processing: echo cancellation on, noise suppression on"
                  : "microphone processing: echo cancellation off, noise suppression on"))
      << call.alice.helper().logText();

  // Bob talks on and on; once his voice reaches Alice, the canceller has a while to learn.
  const Samples nearEnd = spokenPhrase(kAlicePhrase);
  ASSERT_TRUE(call.bobTalks(
      loopedPhrase(kBobPhrase, kConverging + kMeasured + nearEnd.size() + 6 * kSecond)))
      << call.alice.helper().logText();
  call.waitForMicrophone(kConverging);

  // Bob alone: his echo in Alice's microphone against what comes back to him.
  const EchoCall::Mark from = call.mark();
  call.waitForMicrophone(kMeasured);
  const EchoCall::Mark to = call.mark();
  const double echo = call.echoRms(from, to);
  const double heard = call.heardRms(from, to);
  ASSERT_GT(echo, 100) << "Bob's voice does not reach Alice's microphone as echo";
  const double reductionDb = EchoCall::reductionDb(echo, heard);
  const bool shownSpeaking = call.aliceShownSpeaking(from, to);
  if (c.cancelled) {
    EXPECT_GE(reductionDb, 20) << "echo RMS " << echo << ", heard by Bob " << heard;
    EXPECT_FALSE(shownSpeaking) << "Bob's echo shows Alice speaking";
  } else {
    // The measures see the echo when nothing cancels it.
    EXPECT_LT(reductionDb, 10) << "echo RMS " << echo << ", heard by Bob " << heard;
    EXPECT_TRUE(shownSpeaking);
  }

  // Both talk: Alice's own voice reaches Bob, and her avatar is shown speaking.
  const EchoCall::Mark talking = call.mark();
  const double doubleTalk = call.aliceTalks(nearEnd);
  EXPECT_GT(doubleTalk, 0.6) << "Alice's voice is lost while Bob talks";
  EXPECT_TRUE(call.aliceShownSpeaking(talking, call.mark()));
  std::fprintf(stderr,
               "%s: echo reduced %.1f dB; Alice shown speaking while only Bob talked: %s; double "
               "talk: %.2f\n",
               c.name, reductionDb, shownSpeaking ? "yes" : "no", doubleTalk);
}

INSTANTIATE_TEST_SUITE_P(
    Microphone, EchoCancellationTest,
    ::testing::Values(Case{"cancelled", {}, true},
                      Case{"not_cancelled", {"-echo-cancellation=false"}, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlotta::testing
