// A long two-way call with the helper as a whole process, against a real Murmur and a real
// PulseAudio server: the helper's microphone (a pipe source) gets speech-like talk spurts in
// real time, and a test client built from our own voice client talks back in spurts and
// listens to the helper. After a warm-up the helper's resident memory, threads and open
// descriptors are taken, then again every few minutes and at the end; a helper that holds
// what it has stays flat (resident memory within 1 MiB).
//
// Usage: bench_soak [duration [helper binary]] — the duration "60m" (the default), "90s", or a
// plain number of minutes; the binary defaults to the built helper.
// Prints figures only; asserts nothing.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_signal.h"
#include "common/audio_format.h"
#include "fixtures/murmur.h"
#include "helper_party.h"
#include "voice/client.h"

namespace {

using namespace std::chrono_literals;
using parlotta::bench::fail;
using parlotta::bench::HelperParty;
using parlotta::bench::startMurmur;
using parlotta::testing::Murmur;
using parlotta::voice::Samples;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrame = parlotta::frameSamples;
// Talk spurts: this long speaking, then this long silent, over and over.
constexpr auto kSpurt = 3s;
constexpr auto kPause = 2s;
constexpr auto kReportEvery = 5min;

// "60m", "90s" or a plain number of minutes.
std::chrono::seconds parseDuration(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  const std::string unit = end;
  if (value <= 0 || (!unit.empty() && unit != "m" && unit != "s")) {
    fail("duration " + text + ": give minutes (60, 60m) or seconds (90s)");
  }
  return unit == "s" ? std::chrono::seconds(value) : std::chrono::minutes(value);
}

// Whether a frame at this instant of the call falls in a talk spurt.
bool inSpurt(Clock::duration sinceStart, Clock::duration offset) {
  const auto cycle = kSpurt + kPause;
  return (sinceStart + offset) % cycle < kSpurt;
}

struct Figures {
  long rssKiB = -1;
  int threads = -1;
  int descriptors = -1;
};

long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

int openDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

Figures measure(pid_t pid) {
  return {statusKiB(pid, "VmRSS"), static_cast<int>(statusKiB(pid, "Threads")),
          openDescriptors(pid)};
}

void print(const char* label, Clock::duration at, const Figures& f) {
  std::printf("  %-6s %7.1f min: RSS %ld KiB, %d threads, %d open descriptors\n", label,
              std::chrono::duration<double, std::ratio<60>>(at).count(), f.rssKiB, f.threads,
              f.descriptors);
  std::fflush(stdout);
}

// Writes the helper's microphone in real time: talk spurts of the signal, silence between.
class MicrophoneFeed {
 public:
  MicrophoneFeed(const std::string& fifo, const Samples& speech) : speech_(speech) {
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) fail("open microphone FIFO " + fifo);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~MicrophoneFeed() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

 private:
  void run(std::stop_token stop) {
    const auto start = Clock::now();
    auto next = start;
    std::size_t at = 0;
    const Samples silence(kFrame);
    while (!stop.stop_requested()) {
      std::this_thread::sleep_until(next);
      next += 10ms;
      const bool talking = inSpurt(next - start, 0s);
      const std::int16_t* frame = talking ? speech_.data() + at : silence.data();
      at = (at + kFrame) % (speech_.size() - kFrame);
      // A full FIFO drops the frame: the source is not reading.
      [[maybe_unused]] ssize_t n = ::write(fd_, frame, kFrame * 2);
    }
  }

  const Samples& speech_;
  int fd_ = -1;
  std::jthread thread_;
};

// Counts the packets heard from the helper.
class Listener final : public parlotta::voice::AudioHandler {
 public:
  void onVoice(const parlotta::voice::ReceivedVoice&) override { ++packets; }
  void onVoiceIdentity(std::uint32_t, std::string_view) override {}
  void onVoiceEnd(std::uint32_t) override {}
  void onVoiceEndAll() override {}
  parlotta::voice::AudioSchedule onTimer(parlotta::voice::TimePoint) override { return {}; }
  std::atomic<long> packets{0};
};

// The other party: talks back in spurts that alternate with the helper's and listens.
class OtherParty {
 public:
  OtherParty(const parlotta::voice::DialAddress& server, const Samples& speech) : speech_(speech) {
    parlotta::voice::ClientConfig config;
    config.userName = "Soak_Party";
    auto tls = parlotta::voice::TlsContext::create("", "");
    if (!tls.has_value()) fail("tls: " + tls.error().message());
    auto client = parlotta::voice::Client::dial(server, std::move(config), *tls, {});
    if (!client.has_value()) fail("dial: " + client.error().message());
    client_ = std::move(*client);
    listener_ = std::make_shared<Listener>();
    link_ = client_->attachAudioHandler(*listener_);
    thread_ = std::jthread([this](std::stop_token stop) { talk(stop); });
  }
  ~OtherParty() {
    thread_.request_stop();
    thread_.join();
    client_->detachAudioHandler(link_);
    client_->disconnect();
    client_->waitEnded();
  }
  long heard() const { return listener_->packets.load(); }
  long sent() const { return sent_.load(); }
  bool ended() const { return client_->ended(); }

 private:
  void talk(std::stop_token stop) {
    const auto start = Clock::now();
    auto next = start;
    std::size_t at = 0;
    std::unique_ptr<parlotta::voice::VoiceSender> sender;
    while (!stop.stop_requested()) {
      std::this_thread::sleep_until(next);
      next += 10ms;
      if (!inSpurt(next - start, kSpurt)) {  // speaks while the helper pauses
        if (sender) sender->finish();
        sender.reset();
        continue;
      }
      if (!sender) sender = client_->newVoiceSender();
      if (!sender) fail("no voice sender");
      sender->send(std::span(speech_).subspan(at, kFrame));
      at = (at + kFrame) % (speech_.size() - kFrame);
      ++sent_;
    }
    if (sender) sender->finish();
  }

  const Samples& speech_;
  std::shared_ptr<parlotta::voice::Client> client_;
  std::shared_ptr<Listener> listener_;
  parlotta::voice::AudioHandlerLink link_ = 0;
  std::atomic<long> sent_{0};
  std::jthread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration = parseDuration(argc > 1 ? argv[1] : "60m");
  // Long enough for every buffer, cache and pool of a call to reach its working size.
  const std::chrono::seconds warmUp = std::min<std::chrono::seconds>(2min, duration / 6);
  const Samples speech = parlotta::bench::speechLikeSignal(48000 * 7);

  std::atomic<long> speakingEvents{0};
  std::atomic<long> disconnects{0};
  Murmur murmur;
  startMurmur(murmur);
  // What the helper plays goes to a null sink: nothing has to read it.
  HelperParty helperParty(1, false);
  // The viewer's side, drained as a viewer would; the speaking events counted.
  const auto countEvent = [&](const std::string& line) {
    if (line.find("\"event\":\"speaking\"") != std::string::npos) ++speakingEvents;
    if (line.find("\"event\":\"disconnected\"") != std::string::npos) ++disconnects;
  };
  helperParty.join(argc > 2 ? argv[2] : "", "Soak_Avatar", "50a60000-0000-4000-8000-000000000001",
                   murmur.port(), {}, countEvent);
  const parlotta::testing::HelperProcess& helper = helperParty.helper();

  const pid_t pid = helper.pid();
  std::printf("== bench_soak: %.0f min two-way call, warm-up %.0f s, helper pid %d\n",
              std::chrono::duration<double, std::ratio<60>>(duration).count(),
              std::chrono::duration<double>(warmUp).count(), pid);
  std::fflush(stdout);
  const auto start = Clock::now();
  Figures first;
  Figures last;
  long peakRss = 0;
  {
    MicrophoneFeed microphone(helperParty.fifo("mic"), speech);
    OtherParty party({murmur.host(), murmur.port()}, speech);
    print("begin", 0s, measure(pid));
    std::this_thread::sleep_until(start + warmUp);
    first = measure(pid);
    print("warm", Clock::now() - start, first);
    peakRss = first.rssKiB;
    auto nextReport = start + warmUp + kReportEvery;
    const auto end = start + duration;
    for (auto nextSample = start + warmUp; nextSample < end;) {
      nextSample = std::min(end, nextSample + 10s);
      std::this_thread::sleep_until(nextSample);
      const Figures now = measure(pid);
      peakRss = std::max(peakRss, now.rssKiB);
      if (nextSample >= nextReport && nextSample < end) {
        print("during", Clock::now() - start, now);
        nextReport += kReportEvery;
      }
      if (party.ended() || disconnects > 0) fail("the call ended early: " + helper.logText());
    }
    last = measure(pid);
    print("end", Clock::now() - start, last);
    std::printf("  call: %ld packets sent to the helper, %ld heard from it, %ld speaking events\n",
                party.sent(), party.heard(), speakingEvents.load());
  }
  const long rssChange = last.rssKiB - first.rssKiB;
  std::printf(
      "  after the warm-up: RSS %+ld KiB (peak %ld KiB), threads %+d, descriptors %+d; flat "
      "(RSS within 1 MiB, same threads and descriptors): %s\n",
      rssChange, peakRss, last.threads - first.threads, last.descriptors - first.descriptors,
      std::abs(rssChange) <= 1024 && last.threads == first.threads &&
              last.descriptors == first.descriptors
          ? "yes"
          : "no");
  return 0;
}
