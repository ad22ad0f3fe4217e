// The microphone's clean-up in a whole call, against a real Murmur and real PulseAudio servers:
// Alice's helper plays Bob through an acoustic echo path (a loudspeaker that clips softly, a
// room of 150 ms, 15 dB down) back into its own microphone; Bob, the far end, talks and
// listens through a helper of his own. For Alice's helper with its defaults and with both
// switches off, one after the other in one run:
//
// 1. Bob alone: the echo return loss enhancement (the echo's RMS in Alice's microphone against
//    what Bob hears of it) over each span after Bob's voice first plays, and whether Alice's
//    avatar was shown speaking after the first two seconds.
// 2. The echo path's delay grows by 40 ms (the laptop moved): the same over each span after.
// 3. Both talk: how well what Bob hears matches what Alice said (envelope correlation).
// 4. Bob silent, a stationary noise 15 dB below Alice's speech in the room, 10 s after it came
//    up: the noise in her microphone against what Bob hears of it, in her pauses; then how
//    well what Bob hears matches what she says in it.
// 5. Alice alone in a quiet room: how well what Bob hears matches what she said.
//
// Usage: bench_echo [helper binary]; prints figures only, asserts nothing.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/echo_call.h"
#include "fixtures/murmur.h"
#include "fixtures/speech.h"
#include "helper_party.h"

namespace {

using parlotta::testing::EchoCall;
using parlotta::testing::Samples;

const std::string kBobPhrase = "the quick brown fox jumps over the lazy dog";
const std::string kAlicePhrase = "seven silver swans swam silently seaward";
constexpr std::size_t kSecond = EchoCall::second;

struct Span {
  double from, to;  // seconds
};

// The echo return loss enhancement over each span, in seconds from `start`.
void printErle(EchoCall& call, const EchoCall::Mark& start, const char* what,
               const std::vector<Span>& spans) {
  for (const Span& span : spans) {
    EchoCall::Mark from = start;
    from.microphone += std::size_t(span.from * kSecond);
    from.heard += std::size_t(span.from * kSecond);
    EchoCall::Mark to = start;
    to.microphone += std::size_t(span.to * kSecond);
    to.heard += std::size_t(span.to * kSecond);
    call.waitForMicrophone(to.microphone - call.mark().microphone);
    call.waitForHeard(to.heard);
    const double echo = call.echoRms(from, to);
    std::printf("    %s %.0f-%.0f s: echo RMS %.0f, heard %.1f: reduced %.1f dB\n", what, span.from,
                span.to, echo, call.heardRms(from, to),
                EchoCall::reductionDb(echo, call.heardRms(from, to)));
  }
}

void runCall(int murmurPort, const std::string& binary, const char* name,
             const std::vector<std::string>& args) {
  std::printf("  %s (%s):\n", name, args.empty() ? "defaults" : "both switches off");
  EchoCall call;
  call.aliceBinary = binary;
  if (const std::string failed = call.start(murmurPort, args); !failed.empty()) {
    parlotta::bench::fail(failed);
  }
  const Samples nearEnd = parlotta::testing::spokenPhrase(kAlicePhrase);
  if (!call.bobTalks(parlotta::testing::loopedPhrase(kBobPhrase, 20 * kSecond))) {
    parlotta::bench::fail("Bob's voice does not reach Alice");
  }
  const EchoCall::Mark start = call.mark();
  printErle(call, start, "Bob alone", {{0, 1}, {1, 2}});
  const EchoCall::Mark converged = call.mark();
  printErle(call, start, "Bob alone", {{2, 4}, {4, 8}});
  std::printf("    Alice shown speaking while only Bob talked (after 2 s): %s\n",
              call.aliceShownSpeaking(converged, call.mark()) ? "yes" : "no");

  call.alice.echo().setDelay(std::chrono::milliseconds(60));
  printErle(call, call.mark(), "after +40 ms", {{0, 1}, {1, 2}, {2, 4}});

  std::printf("    double talk: heard matches Alice's speech %.2f\n", call.aliceTalks(nearEnd));
  call.bob.microphone().stop();  // Bob has finished

  std::vector<float> speech(nearEnd.begin(), nearEnd.end());
  const double noise = parlotta::testing::rms(speech) / std::pow(10.0, 15.0 / 20);
  call.alice.echo().setNoise(noise);
  // A noise that comes up is learnt over 5 to 10 s (after silence, within 2 s).
  call.waitForMicrophone(10 * kSecond);
  const EchoCall::Mark quietFrom = call.mark();
  call.waitForMicrophone(3 * kSecond);
  const EchoCall::Mark quietTo = call.mark();
  call.waitForHeard(quietTo.heard);
  const double noiseIn = call.noiseRms(quietFrom, quietTo);
  const double noiseHeard = call.heardRms(quietFrom, quietTo);
  std::printf("    noise in the pauses: RMS %.0f in the microphone, %.1f heard: reduced %.1f dB\n",
              noiseIn, noiseHeard, EchoCall::reductionDb(noiseIn, noiseHeard));
  std::printf("    Alice talking in the noise: heard matches her speech %.2f\n",
              call.aliceTalks(nearEnd));
  call.alice.echo().setNoise(0);
  std::printf("    Alice alone in a quiet room: heard matches her speech %.2f\n",
              call.aliceTalks(nearEnd));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : "";
  if (parlotta::testing::spokenPhrase(kBobPhrase).empty()) parlotta::bench::fail("no speech");
  parlotta::testing::Murmur murmur;
  parlotta::bench::startMurmur(murmur);
  std::printf("bench_echo: Alice's helper at a laptop, Bob at the far end\n");
  runCall(murmur.port(), binary, "cleaned", {});
  runCall(murmur.port(), binary, "as captured",
          {"-echo-cancellation=false", "-noise-suppression=false"});
  return 0;
}
