// The helper as a whole process listening through a network-fault relay, against a real Murmur
// and a real PulseAudio server: a test client (our own voice client, straight to Murmur)
// speaks 8 s in real time; the helper plays it into a pipe sink read in real time, which steps
// 10.7 ms at a time (four channels of 16-bit samples to a 4096-byte page).
//
// On the TLS tunnel (the helper's UDP path off), a continuous voiced signal, for a clean link
// and for the server-to-client TCP stream held back in stalls of 30-60 ms every 0.3-0.8 s and
// of 80-200 ms every 1-2 s (stalls stop 1 s before the speech ends), printed:
//   first packet -> first sound   the first packet's send to its first sample read from the sink
//   last packet -> last sound     the last packet's send to the last sample of speech
//   silent 10 ms windows          inside the speech: the speaker ran dry (the signal never
//                                 falls silent itself)
//
// Over UDP, real speech (espeak-ng), for a clean link and for datagrams to the helper lost
// (5 % and 20 %) and delayed by up to 20 ms, printed:
//   segmental correlation         the mean, over the 20 ms segments where speech was sent, of
//                                 the best correlation of the sent segment with what was heard
//                                 near it (within 40 ms of the lag the whole speech was heard at)
//   silent 10 ms windows          heard silent where speech was sent loud (lost audio played
//                                 as silence, not concealed)
//   datagrams dropped             by the relay, of those it forwarded to the helper
//   send -> speaker               the delay the speech was heard at, in the first and in the
//                                 last quarter of it (the send includes the talker's one-frame
//                                 hold-back)
//
// Usage: bench_network [helper binary...]; every binary given listens in turn, so that two builds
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
#include "fixtures/speech.h"
#include "helper_party.h"
#include "pipe_devices.h"
#include "voice/client.h"

namespace {

using namespace std::chrono_literals;
using namespace parlotta::bench;
using parlotta::testing::DatagramFaults;
using parlotta::testing::Direction;
using parlotta::testing::Murmur;
using parlotta::testing::NetRelay;
using parlotta::testing::StallSchedule;
using parlotta::voice::Samples;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrame = parlotta::frameSamples;
constexpr std::size_t kRate = parlotta::sampleRate;
constexpr int kSilent = 200;  // peak below which a 10 ms window counts as silent
// The speaker's pipe carries four copies of the sound, so that it moves it 10.7 ms at a time.
constexpr int kPipeChannels = 4;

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

// The peak of every 10 ms window.
std::vector<int> windowPeaks(const Samples& samples) {
  std::vector<int> peaks;
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    int peak = 0;
    for (std::size_t i = at; i < at + kFrame; ++i) peak = std::max(peak, std::abs(int(samples[i])));
    peaks.push_back(peak);
  }
  return peaks;
}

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
  const std::vector<int> peaks = windowPeaks(heard);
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

double correlation(const std::int16_t* a, const std::int16_t* b, std::size_t n) {
  double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? dot / std::sqrt(aa * bb) : 0;
}

// The lag, in samples, at which the heard 10 ms envelope follows the sent one best.
std::size_t envelopeLag(const Samples& sent, const Samples& heard) {
  const std::vector<double> a = parlotta::testing::envelope(sent);
  const std::vector<double> b = parlotta::testing::envelope(heard);
  std::size_t best = 0;
  double bestScore = -1;
  for (std::size_t lag = 0; lag + a.size() <= b.size(); ++lag) {
    double dot = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      dot += a[i] * b[i + lag];
      aa += a[i] * a[i];
      bb += b[i + lag] * b[i + lag];
    }
    const double score = aa > 0 && bb > 0 ? dot / std::sqrt(aa * bb) : 0;
    if (score > bestScore) bestScore = score, best = lag;
  }
  return best * kFrame;
}

struct Likeness {
  double segmental = 0;    // mean best correlation over the 20 ms segments of speech
  long silentWindows = 0;  // heard silent where loud speech was sent
  // The delay from send to speaker, the median of the segments heard clearly, in the first and
  // in the last quarter of the speech.
  double delayFirstMs = 0, delayLastMs = 0;
};

// How well the heard samples carry the sent speech. The playout delay may move during the
// speech (the jitter buffer adapts), so each segment finds its own lag near the whole's.
Likeness likeness(const Samples& sent, const Samples& heard) {
  constexpr std::size_t kSegment = 2 * kFrame;
  constexpr std::size_t kSearch = 40 * kRate / 1000;
  constexpr int kLoudSent = 2000;
  const std::size_t lag = envelopeLag(sent, heard);
  Likeness out;
  double sum = 0;
  long segments = 0;
  const std::vector<int> sentPeaks = windowPeaks(sent);
  std::vector<std::pair<std::size_t, std::size_t>> lags;  // (segment start, its best lag)
  for (std::size_t at = 0; at + kSegment <= sent.size(); at += kSegment) {
    if (std::max(sentPeaks[at / kFrame], sentPeaks[at / kFrame + 1]) < kLoudSent) continue;
    double best = 0;
    std::size_t bestAt = 0;
    const std::size_t from = at + lag > kSearch ? at + lag - kSearch : 0;
    for (std::size_t h = from; h <= at + lag + kSearch && h + kSegment <= heard.size(); ++h) {
      const double c = correlation(&sent[at], &heard[h], kSegment);
      if (c > best) best = c, bestAt = h;
    }
    sum += best;
    ++segments;
    if (best > 0.8) lags.emplace_back(at, bestAt - at);
  }
  const auto medianDelayMs = [&](std::size_t from, std::size_t to) {
    std::vector<double> picked;
    for (auto [at, delay] : lags) {
      if (at >= from && at < to) picked.push_back(double(delay) * 1000.0 / kRate);
    }
    if (picked.empty()) return 0.0;
    std::nth_element(picked.begin(), picked.begin() + long(picked.size() / 2), picked.end());
    return picked[picked.size() / 2];
  };
  out.delayFirstMs = medianDelayMs(0, sent.size() / 4);
  out.delayLastMs = medianDelayMs(3 * sent.size() / 4, sent.size());
  out.segmental = segments > 0 ? sum / double(segments) : 0;
  // Silent windows where the sent speech is loud for 30 ms around, so that a moved delay
  // does not count as silence.
  const std::vector<int> heardPeaks = windowPeaks(heard);
  for (std::size_t w = 3; w + 3 < sentPeaks.size(); ++w) {
    const bool loud = std::all_of(sentPeaks.begin() + long(w) - 3, sentPeaks.begin() + long(w) + 4,
                                  [](int peak) { return peak >= kLoudSent; });
    const std::size_t h = w + lag / kFrame;
    if (loud && h < heardPeaks.size() && heardPeaks[h] < kSilent) ++out.silentWindows;
  }
  return out;
}

void measureSpeech(const char* label, const DatagramFaults& faults, const Samples& signal,
                   NetRelay& relay, parlotta::voice::Client& talker, PipeSpeaker& speaker) {
  relay.setDatagramFaults(Direction::toClient, faults);
  const auto countsBefore = relay.datagramCounts(Direction::toClient);
  const auto before = Clock::now();
  speak(talker, relay, signal);
  std::this_thread::sleep_for(1500ms);
  relay.setDatagramFaults(Direction::toClient, {});
  const auto counts = relay.datagramCounts(Direction::toClient);
  const auto heard = speaker.since(before).first;
  const Likeness like = likeness(signal, heard);
  std::printf(
      "  %-40s segmental correlation %.3f, silent 10 ms windows where speech was sent %ld, "
      "datagrams dropped %llu of %llu, send -> speaker %.1f ms first, %.1f ms last\n",
      label, like.segmental, like.silentWindows,
      static_cast<unsigned long long>(counts.dropped - countsBefore.dropped),
      static_cast<unsigned long long>(counts.received - countsBefore.received), like.delayFirstMs,
      like.delayLastMs);
}

// One helper listening through the relay, its UDP path on or off, into a speaker read in real
// time.
class Listener {
 public:
  Listener(const std::string& binary, bool udp, NetRelay& relay)
      : party_(kPipeChannels), speaker_(party_.fifo("speaker"), kPipeChannels) {
    party_.join(binary, "Bench_Listener", "be0c0000-0000-4000-8000-000000000002", relay.port(),
                {{"PARLOTTA_VOICE_UDP", udp ? "1" : "0"}});
    overUdp_ = udp && party_.helper().waitForLog("voice over UDP", 10s);
  }
  PipeSpeaker& speaker() { return speaker_; }
  // Whether voice moved to UDP (a helper without the path keeps it on the tunnel).
  bool overUdp() const { return overUdp_; }

 private:
  HelperParty party_;
  PipeSpeaker speaker_;
  bool overUdp_ = false;
};

// One helper's runs: on the tunnel through stalls, over UDP through loss and jitter.
void listenThrough(const std::string& binary, Murmur& murmur, NetRelay& relay) {
  auto talker = dialTestClient({murmur.host(), murmur.port()}, "Stall_Talker");
  {
    Listener listener(binary, false, relay);
    std::this_thread::sleep_for(1s);
    std::printf("== helper %s, on the TLS tunnel, the server's TCP stream stalled:\n",
                binary.c_str());
    measure("clean link", std::nullopt, relay, *talker, listener.speaker());
    measure("stalls 30-60 ms every 0.3-0.8 s", StallSchedule{30ms, 60ms, 300ms, 800ms}, relay,
            *talker, listener.speaker());
    measure("stalls 80-200 ms every 1-2 s", StallSchedule{80ms, 200ms, 1000ms, 2000ms}, relay,
            *talker, listener.speaker());
    std::fflush(stdout);
  }
  {
    Listener listener(binary, true, relay);
    if (!listener.overUdp()) {
      std::printf("== helper %s: voice does not move to UDP; the datagram cases are skipped\n",
                  binary.c_str());
      std::fflush(stdout);
      talker->disconnect();
      talker->waitEnded();
      return;
    }
    std::this_thread::sleep_for(1s);
    Samples phrase = parlotta::testing::spokenPhrase(
        "The voice of a friend comes through the loss of a few packets on a busy network.");
    if (phrase.empty()) fail("espeak-ng or sox failed");
    Samples signal;
    while (signal.size() < 8 * kRate) signal.insert(signal.end(), phrase.begin(), phrase.end());
    signal.resize(8 * kRate);
    std::printf("== helper %s, over UDP, datagrams to the helper lost and delayed:\n",
                binary.c_str());
    measureSpeech("clean link", {}, signal, relay, *talker, listener.speaker());
    measureSpeech("5 % lost, 0-20 ms jitter", {.loss = 0.05, .jitter = 20ms}, signal, relay,
                  *talker, listener.speaker());
    measureSpeech("20 % lost, 0-20 ms jitter", {.loss = 0.20, .jitter = 20ms}, signal, relay,
                  *talker, listener.speaker());
    std::fflush(stdout);
  }
  talker->disconnect();
  talker->waitEnded();
}

}  // namespace

int main(int argc, char** argv) {
  Murmur murmur;
  startMurmur(murmur);
  NetRelay relay;
  if (auto failed = relay.start(murmur.port()); !failed.empty()) fail("relay: " + failed);
  const std::vector<std::string> binaries = helperBinaries(argc, argv);
  for (const std::string& binary : binaries) listenThrough(binary, murmur, relay);
  return 0;
}
