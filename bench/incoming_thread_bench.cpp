// Where incoming voice is best handled: on the voice client's receive thread itself, or handed
// to one incoming-voice worker. Both run the same work per packet (the playback path: jitter
// buffer and Opus decode, gains, the speaker's voice in the mix, voice activity), paced in real
// time: every 10 ms one packet per speaker arrives, as from a server. Printed: the process's CPU
// per second of audio for each way, with 8 and 32 speakers, and the mix is drained by a device
// thread as in a call.
//
// Prints figures only; asserts nothing.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/received_voice.h"
#include "audio/playback.h"
#include "bench_signal.h"
#include "common/wakeup.h"
#include "voice/opus_codec.h"

namespace {

using namespace parlotta;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDuration = 10s;

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Packet {
  std::uint32_t sender = 0;
  const std::string* opus = nullptr;
};

// The playback path's work for one packet, as the receive thread does it: the speaker's
// playout (jitter buffer, decode), gains, the speaker's voice in the mix, voice activity.
class IncomingWork {
 public:
  explicit IncomingWork(std::size_t speakers)
      : playback_(1.0, [](const std::string&, bool, float) {}), sequences_(speakers) {
    for (std::size_t i = 0; i < speakers; ++i) ids_.push_back("speaker" + std::to_string(i));
  }
  void handle(const Packet& packet) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.opus->data());
    playback_.onVoice(fixtures::receivedVoice(packet.sender, ids_[packet.sender],
                                        sequences_[packet.sender]++,
                                        std::span(bytes, packet.opus->size()), false));
  }
  void timer() { playback_.onTimer(); }
  audio::PlaybackPath& playback() { return playback_; }

 private:
  audio::PlaybackPath playback_;
  std::vector<std::string> ids_;
  std::vector<std::int64_t> sequences_;
};

std::vector<std::vector<std::string>> encodedSpeech(std::size_t speakers) {
  std::vector<std::vector<std::string>> packets(speakers);
  for (std::size_t s = 0; s < speakers; ++s) {
    auto encoder = voice::OpusFrameEncoder::create();
    const voice::Samples signal = bench::speechLikeSignal(480 * 100, unsigned(s + 1));
    for (std::size_t at = 0; at + 480 <= signal.size(); at += 480) {
      packets[s].push_back(*encoder->encode(std::span(signal).subspan(at, 480)));
    }
  }
  return packets;
}

// Runs the paced packets through `deliver` for kDuration with a device thread mixing; returns
// the CPU milliseconds per second of audio.
template <class Deliver>
double run(IncomingWork& work, const std::vector<std::vector<std::string>>& packets,
           Deliver&& deliver) {
  std::atomic<bool> done{false};
  std::jthread device([&] {
    std::vector<std::byte> output(480 * 4);  // 10 ms of stereo
    auto next = Clock::now();
    while (!done) {
      next += 10ms;
      std::this_thread::sleep_until(next);
      work.playback().onPlayback(output);
    }
  });
  const double before = processCpuSeconds();
  const auto start = Clock::now();
  auto next = start;
  for (std::size_t tick = 0; Clock::now() - start < kDuration; ++tick) {
    next += 10ms;
    std::this_thread::sleep_until(next);
    for (std::size_t s = 0; s < packets.size(); ++s) {
      deliver(Packet{std::uint32_t(s), &packets[s][tick % packets[s].size()]});
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = processCpuSeconds() - before;
  done = true;
  return 1000 * cpu / seconds;
}

double onReceiveThread(std::size_t speakers) {
  const auto packets = encodedSpeech(speakers);
  IncomingWork work(speakers);
  return run(work, packets, [&](const Packet& packet) {
    work.handle(packet);
    if (packet.sender + 1 == speakers) work.timer();
  });
}

double throughOneWorker(std::size_t speakers) {
  const auto packets = encodedSpeech(speakers);
  IncomingWork work(speakers);
  std::mutex mutex;
  std::deque<Packet> waiting;
  Wakeup ready;
  std::jthread worker([&](std::stop_token stop) {
    std::vector<Packet> batch;
    while (ready.wait(stop) == Wakeup::Woken::posted) {
      {
        std::lock_guard lock(mutex);
        batch.assign(waiting.begin(), waiting.end());
        waiting.clear();
      }
      for (const Packet& packet : batch) work.handle(packet);
      work.timer();
    }
  });
  const double cost = run(work, packets, [&](const Packet& packet) {
    {
      std::lock_guard lock(mutex);
      waiting.push_back(packet);
    }
    ready.post();
  });
  worker.request_stop();
  return cost;
}

}  // namespace

int main() {
  for (const std::size_t speakers : {8U, 32U}) {
    const double direct = onReceiveThread(speakers);
    const double handedOver = throughOneWorker(speakers);
    std::printf(
        "%2zu speakers, packets paced in real time: on the receive thread %.1f ms CPU per"
        " second; through one incoming-voice worker %.1f ms CPU per second\n",
        speakers, direct, handedOver);
  }
  return 0;
}
