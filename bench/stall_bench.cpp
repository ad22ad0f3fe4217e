// The helper as a whole process listening through a network-fault relay that holds back the
// server-to-client TCP stream in stall windows, against a real Murmur and a real PulseAudio
// server: a test client (our own voice client, straight to Murmur) speaks 8 s of a continuous
// voiced signal in real time; the helper plays it into a pipe sink read in real time.
//
// For a clean link and for stalls of 30-60 ms every 0.3-0.8 s and of 80-200 ms every 1-2 s
// (stalls stop 1 s before the speech ends), printed:
//   first packet -> first sound   the first packet's send to its first sample read from the sink
//   last packet -> last sound     the last packet's send to the last sample of speech
//   silent 10 ms windows          inside the speech: the speaker ran dry (the signal never
//                                 falls silent itself)
//
// Usage: bench_stall [helper binary...]; every binary given listens in turn, so that two builds
// are measured side by side in one run (default: the built helper). Prints figures only;
// asserts nothing.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/audio_format.h"
#include "fixtures/helper_process.h"
#include "fixtures/murmur.h"
#include "fixtures/net_relay.h"
#include "fixtures/pulse.h"
#include "pipe_devices.h"
#include "voice/client.h"

namespace {

using namespace std::chrono_literals;
using parlotta::bench::PipeSpeaker;
using parlotta::testing::HelperOptions;
using parlotta::testing::HelperProcess;
using parlotta::testing::Murmur;
using parlotta::testing::NetRelay;
using parlotta::testing::PulseServer;
using parlotta::testing::StallSchedule;
using parlotta::testing::ViewerConnection;
using parlotta::voice::Samples;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrame = parlotta::frameSamples;
constexpr std::size_t kRate = 48000;
constexpr int kSilent = 200;  // peak below which a 10 ms window counts as silent

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_stall: %s\n", what.c_str());
  std::exit(1);
}

// Harmonics of 140 Hz under a slow envelope: never silent.
Samples voiced(std::size_t count) {
  Samples samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = double(i) / double(kRate);
    double value = 0;
    for (int h = 1; h <= 6; ++h) value += std::sin(2 * M_PI * 140.0 * h * t) * 3000.0 / h;
    samples[i] = static_cast<std::int16_t>(value * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
  }
  return samples;
}

std::shared_ptr<parlotta::voice::Client> dialTalker(const parlotta::voice::DialAddress& server) {
  auto tls = parlotta::voice::TlsContext::create("", "");
  if (!tls) fail("tls: " + tls.error().message());
  parlotta::voice::ClientConfig config;
  config.userName = "Stall_Talker";
  auto client = parlotta::voice::Client::dial(server, std::move(config), *tls, {});
  if (!client) fail("talker: " + client.error().message());
  return *client;
}

struct Spoken {
  Clock::time_point first;
  Clock::time_point last;
};

// Sends the samples as 10 ms frames in real time; stops the stalls a second before the end.
Spoken speak(parlotta::voice::Client& client, NetRelay& relay, const Samples& samples) {
  auto sender = client.newVoiceSender();
  if (!sender) fail("no voice sender");
  Spoken spoken;
  auto next = Clock::now();
  const std::size_t calmFrom = samples.size() - kRate;
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    std::this_thread::sleep_until(next);
    next += 10ms;
    if (at == calmFrom) relay.setStalls(std::nullopt);
    sender->send(std::span(samples).subspan(at, kFrame));
    // A frame is held back until the next one comes: this send put out the frame before.
    if (at == kFrame) spoken.first = Clock::now();
  }
  sender->finish();
  spoken.last = Clock::now();
  return spoken;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void measure(const char* label, std::optional<StallSchedule> stalls, NetRelay& relay,
             parlotta::voice::Client& talker, PipeSpeaker& speaker) {
  const Samples signal = voiced(8 * kRate);
  relay.setStalls(stalls);
  const auto before = Clock::now();
  const std::uint64_t stallsBefore = relay.stallCount();
  const Spoken spoken = speak(talker, relay, signal);
  std::this_thread::sleep_for(1500ms);
  const auto [heard, heardFrom] = speaker.since(before);

  // Speech windows: from the first loud 10 ms window to the last.
  std::vector<int> peaks;
  for (std::size_t at = 0; at + kFrame <= heard.size(); at += kFrame) {
    int peak = 0;
    for (std::size_t i = at; i < at + kFrame; ++i) peak = std::max(peak, std::abs(int(heard[i])));
    peaks.push_back(peak);
  }
  const auto loud = [](int peak) { return peak >= kSilent; };
  const auto first = std::find_if(peaks.begin(), peaks.end(), loud);
  const auto last = std::find_if(peaks.rbegin(), peaks.rend(), loud);
  if (first == peaks.end()) {
    std::printf("  %-34s nothing heard\n", label);
    return;
  }
  const auto silent = std::count_if(first, last.base(), [](int peak) { return peak < kSilent; });
  // The first and last loud sample.
  std::size_t firstSample = std::size_t(first - peaks.begin()) * kFrame;
  while (std::abs(int(heard[firstSample])) < kSilent) ++firstSample;
  std::size_t lastSample = std::size_t(last.base() - peaks.begin()) * kFrame - 1;
  while (std::abs(int(heard[lastSample])) < kSilent) --lastSample;
  const auto firstSound = heardFrom + std::chrono::microseconds(firstSample * 1'000'000 / kRate);
  const auto lastSound = heardFrom + std::chrono::microseconds(lastSample * 1'000'000 / kRate);
  std::printf(
      "  %-34s first packet -> first sound %6.1f ms, last packet -> last sound %6.1f ms, "
      "silent 10 ms windows in the speech %ld (stalls %llu)\n",
      label, ms(firstSound - spoken.first), ms(lastSound - spoken.last), long(silent),
      static_cast<unsigned long long>(relay.stallCount() - stallsBefore));
}

// One helper's run through the three links.
void listenThrough(const std::string& binary, Murmur& murmur, NetRelay& relay) {
  PulseServer pulse;
  if (auto failed = pulse.start({.speakers = {{"speaker", "Bench Speaker", true}},
                                 .microphones = {{"mic", "Bench Microphone"}},
                                 .defaultSpeaker = "speaker",
                                 .defaultMicrophone = "mic"});
      !failed.empty()) {
    fail("pulseaudio: " + failed);
  }
  PipeSpeaker speaker(pulse.fifoPath("speaker"));
  HelperOptions options;
  options.binary = binary;
  options.env["PULSE_SERVER"] = pulse.address();
  HelperProcess helper;
  if (auto failed = helper.start(options); !failed.empty()) fail("helper: " + failed);
  ViewerConnection viewer;
  if (auto failed = viewer.connect(helper.port()); !failed.empty()) fail("viewer: " + failed);
  viewer.sendJson({{"cmd", "hello"},
                   {"agentName", "Bench_Listener"},
                   {"agentId", "be0c0000-0000-4000-8000-000000000002"}});
  viewer.sendJson({{"cmd", "connect"}, {"host", "127.0.0.1"}, {"port", relay.port()}});
  if (viewer.waitForEvent("connected", 20s).is_null()) fail("no connected: " + helper.logText());
  std::jthread viewerReader([&](std::stop_token stop) {
    while (!stop.stop_requested()) viewer.readLine(100ms);
  });
  auto talker = dialTalker({murmur.host(), murmur.port()});
  std::this_thread::sleep_for(1s);

  std::printf("== helper %s, listening through a relay that stalls the server's TCP stream:\n",
              binary.c_str());
  measure("clean link", std::nullopt, relay, *talker, speaker);
  measure("stalls 30-60 ms every 0.3-0.8 s", StallSchedule{30ms, 60ms, 300ms, 800ms}, relay,
          *talker, speaker);
  measure("stalls 80-200 ms every 1-2 s", StallSchedule{80ms, 200ms, 1000ms, 2000ms}, relay,
          *talker, speaker);
  std::fflush(stdout);

  talker->disconnect();
  talker->waitEnded();
  viewerReader.request_stop();
  viewerReader.join();
  viewer.close();
  helper.stop();
}

}  // namespace

int main(int argc, char** argv) {
  Murmur murmur;
  if (auto failed = murmur.start(); !failed.empty()) fail("murmur: " + failed);
  NetRelay relay;
  if (auto failed = relay.start(murmur.port()); !failed.empty()) fail("relay: " + failed);
  std::vector<std::string> binaries(argv + 1, argv + argc);
  if (binaries.empty()) binaries.push_back(parlotta::testing::helperBinary());
  for (const std::string& binary : binaries) listenThrough(binary, murmur, relay);
  return 0;
}
