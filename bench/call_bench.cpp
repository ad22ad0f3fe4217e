// The helper as a whole process in a call, against a real Murmur and a real PulseAudio server:
//
// 1. A 60-second call: speech fed in real time into the helper's microphone (a pipe source) and
//    eight incoming speakers, test clients built from our own voice client sending Opus speech
//    in real time in the same channel (they hear each other too, but do not decode what they
//    hear). Printed: the helper's CPU time over the call (utime + stime from
//    /proc/<pid>/stat), its context switches (voluntary and nonvoluntary, over
//    /proc/<pid>/task/*/status), its threads during the call and its peak resident memory
//    (VmHWM), next to the bare Opus cost of the same audio measured in this process (one
//    encoder, one decoder per incoming speaker).
// 2. Shorter calls with 1 and 32 incoming speakers: the helper's CPU per call-second, next to
//    the bare Opus cost per call-second; and one with the eight speakers standing in a ring
//    around the helper's avatar, so that each voice is played at its own gain and balance.
// 3. The delay from a click written into the microphone to the first decoded packet holding it
//    at a listening test client.
// 4. The delay from the first packet of a talk spurt to its first sound out of the helper's
//    speaker.
//
// Usage: bench_call [helper binary...]; every binary given runs the same calls one after the
// other, so that two builds are measured side by side in one run (default: the built helper).
// Prints figures only; asserts nothing.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_signal.h"
#include "common/audio_format.h"
#include "fixtures/helper_process.h"
#include "fixtures/murmur.h"
#include "fixtures/pulse.h"
#include "fixtures/speech.h"
#include "helper_party.h"
#include "loud_packets.h"
#include "pipe_devices.h"
#include "voice/client.h"
#include "voice/opus_codec.h"

namespace {

using namespace std::chrono_literals;
using namespace parlotta::bench;
using parlotta::testing::Murmur;
using parlotta::voice::Samples;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrame = parlotta::frameSamples;
// PARLOTTA_CALL_SECONDS shortens or lengthens the main call (default 60 s); PARLOTTA_BENCH_LOG
// prints the helper's log after each call.
int callSeconds() {
  const char* value = std::getenv("PARLOTTA_CALL_SECONDS");
  return value ? std::max(5, std::atoi(value)) : 60;
}
constexpr int kIncomingSpeakers = 8;
constexpr int kClicks = 20;

Samples speech(const std::string& phrase) {
  Samples samples = parlotta::testing::spokenPhrase(phrase);
  if (samples.empty()) fail("espeak-ng or sox failed");
  return samples;
}

// The speech repeated to the length, starting at an offset so that speakers differ.
Samples looped(const Samples& speech, std::size_t count, std::size_t offset) {
  Samples out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = speech[(offset + i) % speech.size()];
  return out;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// utime + stime of a process, in seconds.
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {  // field 3 is the state
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Context switches of a process so far: voluntary and nonvoluntary, summed over its threads.
long long contextSwitches(pid_t pid) {
  long long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "status");
    std::string key;
    long long value = 0;
    while (in >> key) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        if (in >> value) total += value;
      }
    }
  }
  return total;
}

// A line of /proc/<pid>/status, such as "VmHWM:	   12345 kB".
std::string statusLine(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return line;
  }
  return key + ": ?";
}

// Drains a pipe sink's FIFO at the real-time rate, as a sound card would, and notes when the
// first loud sample after an instant came out.
class SinkReader {
 public:
  explicit SinkReader(const std::string& fifo) {
    fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) fail("open speaker FIFO " + fifo);
    // The sink keeps the FIFO full: one page (about 43 ms) stands for the sound card's buffer.
    // What the sink wrote before is dropped first, or the pipe cannot shrink.
    std::vector<char> stale(65536);
    while (::read(fd_, stale.data(), stale.size()) > 0) {
    }
    if (::fcntl(fd_, F_SETPIPE_SZ, 4096) < 0) fail("shrink speaker FIFO " + fifo);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~SinkReader() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  // Starts watching for the next loud sample.
  void arm() {
    std::lock_guard lock(mutex_);
    loudAt_.reset();
    armed_ = true;
  }
  std::optional<Clock::time_point> loudAt(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return loudAt_.has_value(); });
    return loudAt_;
  }

 private:
  void run(std::stop_token stop) {
    const auto start = Clock::now();
    std::size_t taken = 0;
    std::vector<std::int16_t> buffer;
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(2ms);
      const auto now = Clock::now();
      const auto due =
          std::size_t(std::chrono::duration<double>(now - start).count() * parlotta::sampleRate);
      if (due <= taken) continue;
      buffer.resize(due - taken);
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size() * 2);
      if (n <= 0) continue;
      const std::size_t got = std::size_t(n) / 2;  // the sink writes whole samples
      taken += got;
      std::lock_guard lock(mutex_);
      if (!armed_) continue;
      for (std::size_t i = 0; i < got; ++i) {
        if (std::abs(int(buffer[i])) < 8000) continue;
        // The sample came out when the samples after it had not yet been played.
        loudAt_ = now - std::chrono::microseconds((got - i) * 1'000'000 / parlotta::sampleRate);
        armed_ = false;
        changed_.notify_all();
        break;
      }
    }
  }

  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  std::optional<Clock::time_point> loudAt_;
  std::jthread thread_;
};

// Sends the samples as 10 ms frames in real time until they run out or the stop comes.
void speakInRealTime(parlotta::voice::Client& client, const Samples& samples,
                     std::stop_token stop) {
  auto sender = client.newVoiceSender();
  if (!sender) fail("no voice sender");
  auto next = Clock::now();
  for (std::size_t at = 0; at + kFrame <= samples.size() && !stop.stop_requested(); at += kFrame) {
    std::this_thread::sleep_until(next);
    next += 10ms;
    sender->send(std::span(samples).subspan(at, kFrame));
  }
  sender->finish();
}

// The CPU seconds of the bare Opus work of a call: one encoder over the outgoing audio and one
// decoder over each incoming speaker's audio, measured in this process.
double opusCost(const Samples& outgoing, const std::vector<Samples>& incoming) {
  auto encoder = parlotta::voice::OpusFrameEncoder::create();
  if (!encoder.has_value()) fail(encoder.error().message());
  std::vector<std::vector<std::string>> packets(incoming.size());
  // The incoming speakers' packets are made first; only their decoding is timed.
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    auto sender = parlotta::voice::OpusFrameEncoder::create();
    for (std::size_t at = 0; at + kFrame <= incoming[i].size(); at += kFrame) {
      packets[i].push_back(*sender->encode(std::span(incoming[i]).subspan(at, kFrame)));
    }
  }
  const double start = threadCpuSeconds();
  for (std::size_t at = 0; at + kFrame <= outgoing.size(); at += kFrame) {
    (void)encoder->encode(std::span(outgoing).subspan(at, kFrame));
  }
  for (const auto& speaker : packets) {
    auto decoder = parlotta::voice::OpusPacketDecoder::create();
    for (const std::string& packet : speaker) {
      (void)decoder->decode(
          std::span(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()));
    }
  }
  return threadCpuSeconds() - start;
}

int threadCount(pid_t pid) {
  std::string line = statusLine(pid, "Threads");
  const auto at = line.find_first_of("0123456789");
  return at == std::string::npos ? -1 : std::stoi(line.substr(at));
}

// One helper process with its peers, signed in and recording.
struct CallSetup {
  Murmur murmur;
  HelperParty party;
  std::unique_ptr<SinkReader> sink;

  explicit CallSetup(const std::string& binary) {
    startMurmur(murmur);
    sink = std::make_unique<SinkReader>(party.fifo("speaker"));
    party.join(binary, "Bench_Avatar", "be0c0000-0000-4000-8000-000000000001", murmur.port());
  }
};

struct CallFigures {
  double wall = 0;
  double cpu = 0;
  double opus = 0;
  int threads = 0;
  long long switches = 0;  // context switches over the call
  std::string peakMemory;
};

// A call of `seconds` with the given number of incoming speakers, all speaking at once. Placed,
// the speakers stand in a ring of 10 m around the helper's avatar, which stands at the centre
// facing north, so that every voice is played at its own gain and balance.
CallFigures runCall(CallSetup& setup, const Samples& voice, int speakersCount, int seconds,
                    bool placed = false) {
  const std::size_t callSamples = std::size_t(seconds) * parlotta::sampleRate;
  static int round = 0;
  ++round;
  std::vector<std::unique_ptr<parlotta::OwnPlace>> places;
  std::vector<std::shared_ptr<parlotta::voice::Client>> speakers;
  std::vector<Samples> incoming;
  if (placed) setup.party.send({{"cmd", "setPosition"}, {"x", 0}, {"y", 0}, {"z", 0}, {"atY", 1}});
  for (int i = 0; i < speakersCount; ++i) {
    const double angle = 2 * M_PI * i / speakersCount;
    places.push_back(std::make_unique<parlotta::OwnPlace>());
    places.back()->update(10 * std::sin(angle), 10 * std::cos(angle), 0, 0, 0, 0);
    speakers.push_back(
        dialTestClient({setup.murmur.host(), setup.murmur.port()},
                       "Bench_Speaker_" + std::to_string(round) + "_" + std::to_string(i),
                       placed ? places.back().get() : nullptr));
    incoming.push_back(looped(voice, callSamples, std::size_t(i) * 9600));
  }
  std::this_thread::sleep_for(500ms);

  const Samples outgoing = looped(voice, callSamples, 0);
  std::atomic<std::size_t> micAt{0};
  const pid_t pid = setup.party.helper().pid();
  CallFigures figures;
  const double cpuBefore = processCpuSeconds(pid);
  const long long switchesBefore = contextSwitches(pid);
  const auto callStart = Clock::now();
  {
    MicrophoneFeed feed(setup.party.fifo("mic"), [&] {
      const std::size_t at = micAt.fetch_add(kFrame) % (callSamples - kFrame);
      return Samples(outgoing.begin() + std::ptrdiff_t(at),
                     outgoing.begin() + std::ptrdiff_t(at + kFrame));
    });
    std::vector<std::jthread> senders;
    for (int i = 0; i < speakersCount; ++i) {
      senders.emplace_back([&, i](std::stop_token stop) {
        speakInRealTime(*speakers[std::size_t(i)], incoming[std::size_t(i)], stop);
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds) / 2);
    figures.threads = threadCount(pid);
    for (auto& sender : senders) sender.join();  // each ends when its audio has been sent
  }
  figures.wall = std::chrono::duration<double>(Clock::now() - callStart).count();
  figures.cpu = processCpuSeconds(pid) - cpuBefore;
  figures.switches = contextSwitches(pid) - switchesBefore;
  figures.peakMemory = statusLine(pid, "VmHWM") + " (now " + statusLine(pid, "RssAnon") + ", " +
                       statusLine(pid, "RssFile") + ")";
  figures.opus = opusCost(outgoing, incoming);
  for (auto& speaker : speakers) {
    speaker->disconnect();
    speaker->waitEnded();
  }
  return figures;
}

// Click to packet: silence with a 10 ms click now and then; a listener times the first loud
// decoded packet after each click was written.
void clickToPacket(CallSetup& setup) {
  auto listener = dialTestClient({setup.murmur.host(), setup.murmur.port()}, "Bench_Listener");
  auto clock = std::make_shared<LoudPacketClock>();
  const auto link = listener->attachAudioHandler(*clock);
  Clicker clicker;
  std::vector<double> delays;
  {
    MicrophoneFeed feed(setup.party.fifo("mic"), [&] { return clicker.next(); });
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < kClicks; ++i) {
      const auto asked = Clock::now();
      clicker.ask();
      const auto heard = clock->firstAfter(asked, 2s);
      if (const auto written = clicker.taken(); heard && written) {
        delays.push_back(std::chrono::duration<double, std::milli>(*heard - *written).count());
      }
      std::this_thread::sleep_for(400ms);
    }
  }
  listener->detachAudioHandler(link);
  listener->disconnect();
  listener->waitEnded();
  if (delays.empty()) {
    std::printf("  click to packet: no click arrived\n");
    return;
  }
  std::sort(delays.begin(), delays.end());
  std::printf(
      "  click to packet (FIFO write -> PulseAudio pipe source -> helper capture, encode,"
      " send -> Murmur -> test client decode), %zu of %d clicks: min %.1f ms, median"
      " %.1f ms, max %.1f ms\n",
      delays.size(), kClicks, delays.front(), delays[delays.size() / 2], delays.back());
}

// First packet to first sound: a test client starts a loud talk spurt after silence; the time
// from its first packet leaving to the first loud sample out of the helper's speaker (a pipe
// sink drained in real time).
void packetToSound(CallSetup& setup) {
  auto talker = dialTestClient({setup.murmur.host(), setup.murmur.port()}, "Bench_Talker");
  std::this_thread::sleep_for(500ms);
  const Samples tone = parlotta::bench::clickFrame();
  std::vector<double> delays;
  for (int i = 0; i < kClicks; ++i) {
    auto sender = talker->newVoiceSender();
    setup.sink->arm();
    const auto first = Clock::now();
    auto next = first;
    for (int frame = 0; frame < 20; ++frame) {
      std::this_thread::sleep_until(next);
      next += 10ms;
      sender->send(tone);
    }
    sender->finish();
    if (const auto heard = setup.sink->loudAt(2s)) {
      delays.push_back(std::chrono::duration<double, std::milli>(*heard - first).count());
    }
    std::this_thread::sleep_for(600ms);
  }
  talker->disconnect();
  talker->waitEnded();
  if (delays.empty()) {
    std::printf("  first packet to first sound: no sound came out\n");
    return;
  }
  std::sort(delays.begin(), delays.end());
  std::printf(
      "  first packet to first sound (test client send -> Murmur -> helper -> PulseAudio pipe"
      " sink read in real time), %zu of %d spurts: min %.1f ms, median %.1f ms, max %.1f ms\n",
      delays.size(), kClicks, delays.front(), delays[delays.size() / 2], delays.back());
}

}  // namespace

int main(int argc, char** argv) {
  const Samples voice =
      speech("the quick brown fox jumps over the lazy dog while seven silver swans swim silently");
  const std::vector<std::string> binaries = helperBinaries(argc, argv);

  for (const std::string& binary : binaries) {
    std::printf("== helper %s\n", binary.c_str());
    CallSetup setup(binary);
    const CallFigures call = runCall(setup, voice, kIncomingSpeakers, callSeconds());
    std::printf(
        "  %.1f s call, 1 outgoing + %d incoming speakers: helper CPU %.2f s (%.1f%% of one"
        " core), bare Opus %.2f s: %.2fx; %d threads during the call; %s\n",
        call.wall, kIncomingSpeakers, call.cpu, 100 * call.cpu / call.wall, call.opus,
        call.cpu / call.opus, call.threads, call.peakMemory.c_str());
    for (const int count : {1, 8, 32}) {
      const CallFigures figures =
          count == kIncomingSpeakers ? call : runCall(setup, voice, count, 20);
      std::printf(
          "  %2d incoming speakers: helper %.1f ms CPU per call-second, bare Opus %.1f ms"
          " (%.2fx); %.0f context switches a second; %d threads\n",
          count, 1000 * figures.cpu / figures.wall, 1000 * figures.opus / figures.wall,
          figures.cpu / figures.opus, double(figures.switches) / figures.wall, figures.threads);
    }
    const CallFigures placed = runCall(setup, voice, kIncomingSpeakers, 20, true);
    std::printf(
        "  %2d incoming speakers placed around the avatar: helper %.1f ms CPU per call-second,"
        " bare Opus %.1f ms (%.2fx)\n",
        kIncomingSpeakers, 1000 * placed.cpu / placed.wall, 1000 * placed.opus / placed.wall,
        placed.cpu / placed.opus);
    clickToPacket(setup);
    packetToSound(setup);
    std::fflush(stdout);
  }
  return 0;
}
