// The microphone's clean-up against the acoustic echo path's loudspeaker and room: real speech
// (espeak-ng) played at the far end comes back as echo, with a near-end talker and a
// stationary noise; what leaves the processing is compared with each part.

#include "audio/microphone_processing.h"

#include "audio/capture.h"
#include "audio/echo_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "fixtures/echo_path.h"
#include "fixtures/speech.h"
#include "paths_test_support.h"

namespace parlotta::audio {
namespace {

using Samples = std::vector<std::int16_t>;
constexpr std::size_t kFrame = 480;
constexpr std::size_t kSecond = 48000;

// The phrase spoken again and again, to the length.
Samples looped(const std::string& phrase, std::size_t length) {
  const Samples once = testing::spokenPhrase(phrase);
  Samples out;
  while (!once.empty() && out.size() < length) out.insert(out.end(), once.begin(), once.end());
  out.resize(length);
  return out;
}

double energy(std::span<const std::int16_t> samples) {
  double sum = 0;
  for (const std::int16_t s : samples) sum += double(s) * double(s);
  return sum;
}

// Pearson correlation of two signals' 10 ms envelopes, `b` taken `lag` windows later.
double correlationAt(std::span<const std::int16_t> a, std::span<const std::int16_t> b,
                     std::size_t lag) {
  const std::vector<double> x = testing::envelope(Samples(a.begin(), a.end()));
  std::vector<double> y = testing::envelope(Samples(b.begin(), b.end()));
  y.erase(y.begin(), y.begin() + std::ptrdiff_t(std::min(lag, y.size())));
  const std::size_t n = std::min(x.size(), y.size());
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
  mx /= double(n), my /= double(n);
  double dot = 0, vx = 0, vy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += (x[i] - mx) * (y[i] - my);
    vx += (x[i] - mx) * (x[i] - mx);
    vy += (y[i] - my) * (y[i] - my);
  }
  return vx > 0 && vy > 0 ? dot / std::sqrt(vx * vy) : 0;
}

// The best of it with `b` up to 50 ms later: the processing delays what it cleans by about
// 15 ms.
double envelopeCorrelation(std::span<const std::int16_t> a, std::span<const std::int16_t> b) {
  double best = 0;
  for (std::size_t lag = 0; lag <= 5; ++lag) best = std::max(best, correlationAt(a, b, lag));
  return best;
}

// A call through the processing, frame by frame: the far end played, its echo (the model's),
// the near-end talk and noise added; what leaves the processing, and the microphone's echo
// alone.
struct Call {
  Samples out;
  Samples echoAlone;
};
Call run(MicrophoneProcessing& processing, const Samples& far, const Samples& nearEnd, double noise,
         const testing::EchoSettings& room = {}) {
  testing::EchoModel model(room);
  std::mt19937 random(7);
  std::normal_distribution<double> gauss(0, noise > 0 ? noise : 1);
  Call call;
  for (std::size_t at = 0; at + kFrame <= far.size(); at += kFrame) {
    const std::span<const std::int16_t> played(far.data() + at, kFrame);
    const std::vector<float> echo = model.process(played);
    Samples microphone(kFrame);
    for (std::size_t i = 0; i < kFrame; ++i) {
      const double sum = echo[i] + (at + i < nearEnd.size() ? nearEnd[at + i] : 0) +
                         (noise > 0 ? gauss(random) : 0);
      microphone[i] = static_cast<std::int16_t>(std::clamp(std::lround(sum), -32768L, 32767L));
      call.echoAlone.push_back(static_cast<std::int16_t>(std::lround(echo[i])));
    }
    processing.farEnd(played);
    processing.process(microphone, 40);
    call.out.insert(call.out.end(), microphone.begin(), microphone.end());
  }
  return call;
}

// With the far end in the canceller, the echo is at least 20 dB down; without it, hardly.
void expectEchoReduced(bool cancelling, double reduction) {
  if (cancelling) {
    EXPECT_GE(reduction, 20) << "echo reduced by " << reduction << " dB";
  } else {
    EXPECT_LT(reduction, 6) << "echo reduced by " << reduction << " dB";
  }
}

std::unique_ptr<MicrophoneProcessing> make(bool echo, bool noise) {
  auto made = MicrophoneProcessing::create({echo, noise});
  EXPECT_TRUE(made.has_value()) << made.error().message();
  return made ? std::move(*made) : nullptr;
}

// Far-end talk only: after two seconds the echo is far below what the microphone caught, with
// the loudspeaker clipping and a room of 150 ms; without echo cancellation it is not.
TEST(MicrophoneProcessing, TheEchoOfTheFarEndIsCancelled) {
  const Samples far = looped("the quick brown fox jumps over the lazy dog", 8 * kSecond);
  ASSERT_FALSE(far.empty()) << "espeak-ng or sox failed";
  Samples loud = far;
  for (auto& s : loud) s = static_cast<std::int16_t>(std::clamp(3 * int(s), -32768, 32767));
  for (const bool cancelling : {true, false}) {
    SCOPED_TRACE(cancelling ? "cancelling" : "not cancelling");
    auto processing = make(cancelling, false);
    ASSERT_TRUE(processing);
    const Call call = run(*processing, loud, {}, 0);
    const std::span<const std::int16_t> echo(call.echoAlone.data() + 3 * kSecond, 5 * kSecond);
    const std::span<const std::int16_t> out(call.out.data() + 3 * kSecond, 5 * kSecond);
    expectEchoReduced(cancelling, 10 * std::log10(energy(echo) / std::max(energy(out), 1.0)));
  }
}

// Both talk: the near-end talker still gets through, shaped as spoken.
TEST(MicrophoneProcessing, TheNearEndTalkerSurvivesDoubleTalk) {
  const Samples far = looped("the quick brown fox jumps over the lazy dog", 10 * kSecond);
  const Samples talker = looped("seven silver swans swam silently seaward", 4 * kSecond);
  ASSERT_FALSE(far.empty() || talker.empty()) << "espeak-ng or sox failed";
  Samples nearEnd(6 * kSecond, 0);  // the talker joins once the canceller has converged
  nearEnd.insert(nearEnd.end(), talker.begin(), talker.end());
  auto processing = make(true, true);
  ASSERT_TRUE(processing);
  const Call call = run(*processing, far, nearEnd, 0);
  const std::span<const std::int16_t> spoken(nearEnd.data() + 6 * kSecond, 4 * kSecond);
  const std::span<const std::int16_t> out(call.out.data() + 6 * kSecond, 4 * kSecond);
  EXPECT_GT(envelopeCorrelation(spoken, out), 0.7);
  EXPECT_GT(10 * std::log10(energy(out) / energy(spoken)), -10) << "the talker was suppressed";
}

// A stationary noise 15 dB below the talker is suppressed in the pauses by at least 15 dB, and
// clean speech comes through with its shape (nothing muffled).
TEST(MicrophoneProcessing, AStationaryNoiseIsSuppressedAndCleanSpeechKeepsItsShape) {
  const Samples phrase = testing::spokenPhrase("seven silver swans swam silently seaward");
  ASSERT_FALSE(phrase.empty()) << "espeak-ng or sox failed";
  // Two seconds of noise alone, then the phrase, then a second of noise alone.
  Samples nearEnd(2 * kSecond, 0);
  nearEnd.insert(nearEnd.end(), phrase.begin(), phrase.end());
  nearEnd.resize(nearEnd.size() + kSecond, 0);
  std::vector<float> speech(phrase.begin(), phrase.end());
  const double noise = testing::rms(speech) / std::pow(10.0, 15.0 / 20);
  const Samples silentFar(nearEnd.size(), 0);
  auto noisy = make(true, true);
  ASSERT_TRUE(noisy);
  const Call call = run(*noisy, silentFar, nearEnd, noise);
  const std::span<const std::int16_t> pause(call.out.data() + kSecond, kSecond);
  const double left = std::sqrt(energy(pause) / double(pause.size()));
  EXPECT_LT(20 * std::log10(left / noise), -15) << "noise left: " << left << " of " << noise;

  auto clean = make(true, true);
  ASSERT_TRUE(clean);
  const Call cleanCall = run(*clean, silentFar, nearEnd, 0);
  const std::span<const std::int16_t> spoken(phrase.data(), phrase.size());
  const std::span<const std::int16_t> out(cleanCall.out.data() + 2 * kSecond, phrase.size());
  EXPECT_GT(envelopeCorrelation(spoken, out), 0.9);
}

// The capture path with its clean-up, fed 10 ms at a time: what the playback callback hands its
// far end comes back as echo (30 ms in the devices, as they report, and 20 ms through the air).
class CapturePathEcho {
 public:
  explicit CapturePathEcho(bool handedOver) : handedOver_(handedOver) {
    farEnd_.notePlaybackLatency(std::chrono::milliseconds(20));
    farEnd_.noteCaptureLatency(std::chrono::milliseconds(10));
    auto processing = make(true, false);
    path_ = std::make_unique<CapturePath>(kFrame, 1.0, nullptr, steadyClock(),
                                          MicrophoneCleanUp{std::move(processing), &farEnd_});
  }
  CapturePath& path() { return *path_; }

  // Plays the samples; returns by how much the echo was reduced in what the path sends on
  // from `measuredFrom` samples into them.
  double play(std::span<const std::int16_t> far, std::size_t measuredFrom) {
    double echoEnergy = 0, sentEnergy = 0;
    for (std::size_t at = 0; at + kFrame <= far.size(); at += kFrame) {
      const std::span<const std::int16_t> played = far.subspan(at, kFrame);
      Samples both;
      for (const std::int16_t sample : played) both.insert(both.end(), {sample, sample});
      if (handedOver_) farEnd_.onPlayed(test::toBytes(both));
      Samples microphone;
      for (const float echo : room_.process(played)) {
        microphone.push_back(static_cast<std::int16_t>(std::lround(echo)));
      }
      const double echo = energy(microphone);
      path_->processOutgoing(microphone, false, nullptr);
      if (at < measuredFrom) continue;
      echoEnergy += echo;
      sentEnergy += energy(microphone);
    }
    return 10 * std::log10(echoEnergy / std::max(sentEnergy, 1.0));
  }

 private:
  const bool handedOver_;
  EchoReference farEnd_;
  std::unique_ptr<CapturePath> path_;
  testing::EchoModel room_{{.delay = std::chrono::milliseconds(50)}};
};

// What the path sends on holds little of the echo; the same path whose playback hands nothing
// over lets it through.
TEST(MicrophoneProcessing, TheCapturePathCancelsTheEchoOfWhatThePlaybackWasHanded) {
  const Samples far = looped("the quick brown fox jumps over the lazy dog", 8 * kSecond);
  ASSERT_FALSE(far.empty()) << "espeak-ng or sox failed";
  for (const bool handedOver : {true, false}) {
    SCOPED_TRACE(handedOver ? "handed over" : "not handed over");
    CapturePathEcho call(handedOver);
    expectEchoReduced(handedOver, call.play(far, 3 * kSecond));
  }
}

// Once a device has been opened (the echo path changed), what was learnt of the old path is
// forgotten: right after, much less of the echo is taken out than before.
TEST(MicrophoneProcessing, AnOpenedDeviceStartsTheCancellerAfresh) {
  const Samples far = looped("the quick brown fox jumps over the lazy dog", 6 * kSecond);
  ASSERT_FALSE(far.empty()) << "espeak-ng or sox failed";
  CapturePathEcho call(true);
  const std::span<const std::int16_t> all(far);
  const double converged = call.play(all.first(5 * kSecond), 4 * kSecond);
  call.path().echoPathChanged();
  const double afresh = call.play(all.subspan(5 * kSecond, kSecond / 5), 0);
  EXPECT_GE(converged, 20);
  EXPECT_LT(afresh, converged - 10) << "converged " << converged << " dB, afresh " << afresh;
}

}  // namespace
}  // namespace parlotta::audio
