// The playout of one remote speaker under loss, jitter and stalls, in simulated time: 10 s of
// speech-like Opus packets (10 ms each) go through a simulated network into the playback path
// as the receive thread hands them over, while a simulated device takes 480 samples every
// 10 ms. Then the device's clock against the sender's: an hour of one continuous spurt with
// the device 1000 or 100 ppm slow or fast. Printed as counters:
//   delay_ms, delay_p95_ms   from a packet's arrival until its first sample is next in the
//                            speaker's queue (the time in the jitter buffer and the queue)
//   first_delay_ms           of the first packet
//   concealed, recovered     frames concealed by Opus, and recovered from FEC
//   late                     packets dropped because their audio was past
//   silent_ms                silence played inside the speech (the speaker ran dry)
//   end_ms                   from the last packet's arrival to the last sound
// Nothing is timed: one iteration is one simulated run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "audio/clock.h"
#include "audio/playback.h"
#include "bench_signal.h"
#include "fixtures/playout_sim.h"
#include "fixtures/received_voice.h"
#include "voice/opus_codec.h"

namespace parlotta::bench {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;
using TimePoint = audio::Clock::time_point;

struct Packet {
  std::int64_t sequence = 0;
  std::vector<std::uint8_t> opus;
  bool last = false;
  TimePoint arrival;
};

// The network between the sender and the receive thread.
struct Network {
  double loss = 0;       // share of packets lost
  Duration jitter{0};    // each packet is delayed by a further [0, jitter]: it reorders too
  Duration minStall{0};  // stall windows: every packet sent in one arrives at its end
  Duration maxStall{0};
  Duration minGap{0};
  Duration maxGap{0};
};

constexpr Duration kFrame = 10ms;
constexpr Duration kBaseDelay = 1ms;
constexpr int kPackets = 1000;

std::vector<Packet> encodedSpeech() {
  static const std::vector<Packet> packets = [] {
    auto encoder = voice::OpusFrameEncoder::create();
    const voice::Samples signal = speechLikeSignal(480 * kPackets);
    std::vector<Packet> out;
    for (int i = 0; i < kPackets; ++i) {
      auto bytes = encoder->encode(std::span(signal).subspan(480 * i, 480));
      if (!bytes) std::abort();
      out.push_back(Packet{i, std::vector<std::uint8_t>(bytes->begin(), bytes->end()),
                           i == kPackets - 1, TimePoint{}});
    }
    return out;
  }();
  return packets;
}

// When each packet arrives, in order of arrival; lost ones are left out.
std::vector<Packet> sendThrough(const Network& network, TimePoint start, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto between = [&](Duration low, Duration high) {
    return low + Duration(static_cast<std::int64_t>(unit(random) * double((high - low).count())));
  };
  std::vector<Packet> packets = encodedSpeech();
  std::vector<Packet> arrived;
  TimePoint stallStart = start + between(network.minGap, network.maxGap);
  TimePoint stallEnd = stallStart + between(network.minStall, network.maxStall);
  for (Packet& packet : packets) {
    const TimePoint sent = start + packet.sequence * kFrame;
    if (network.maxStall > Duration::zero()) {
      while (sent >= stallEnd) {
        stallStart = stallEnd + between(network.minGap, network.maxGap);
        stallEnd = stallStart + between(network.minStall, network.maxStall);
      }
    }
    if (unit(random) < network.loss && !packet.last) continue;
    packet.arrival = sent + kBaseDelay + between(Duration::zero(), network.jitter);
    if (network.maxStall > Duration::zero() && sent >= stallStart) {
      packet.arrival = std::max(packet.arrival, stallEnd + kBaseDelay);
    }
    arrived.push_back(std::move(packet));
  }
  std::stable_sort(arrived.begin(), arrived.end(),
                   [](const Packet& a, const Packet& b) { return a.arrival < b.arrival; });
  return arrived;
}

double milliseconds(Duration d) { return static_cast<double>(d.count()) / 1e6; }

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * double(values.size() - 1))];
}

double mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / double(values.size());
}

struct Figures {
  std::vector<double> delays;
  audio::PlayoutStats stats;
  double silentMs = 0;
  double endMs = 0;
};

Figures simulate(const Network& network, unsigned seed) {
  fixtures::PlayoutSim sim(fixtures::PlayoutSim::Device{{480}, 0, 3300us});
  const TimePoint start = sim.sentAt(0);
  const std::vector<Packet> arrivals = sendThrough(network, start, seed);
  for (const Packet& packet : arrivals) {
    sim.arrive(packet.arrival, packet.sequence, packet.opus, packet.last);
  }

  Figures figures;
  bool heard = false;
  std::int64_t zeroRun = 0;
  TimePoint lastSound{};
  sim.onPlayed([&](const audio::PlayoutStats& stats) {
    figures.delays.push_back(milliseconds(stats.delay));
  });
  sim.onRead([&](const fixtures::PlayoutSim::Read& read) {
    for (std::size_t i = 0; i < read.samples.size(); ++i) {
      if (read.samples[i] != 0) {
        if (heard && zeroRun >= 48) figures.silentMs += double(zeroRun) / 48.0;
        heard = true;
        zeroRun = 0;
        lastSound = read.at + Duration(static_cast<std::int64_t>(i) * 1'000'000'000 / 48000);
      } else {
        ++zeroRun;
      }
    }
  });
  sim.runUntil(arrivals.back().arrival + 2s);
  figures.stats = sim.stats();
  figures.endMs = milliseconds(lastSound - arrivals.back().arrival);
  return figures;
}

void report(benchmark::State& state, const Network& network) {
  Figures figures;
  for (auto _ : state) figures = simulate(network, 7);
  state.counters["delay_ms"] = mean(figures.delays);
  state.counters["delay_p95_ms"] = percentile(figures.delays, 0.95);
  state.counters["first_delay_ms"] = figures.delays.empty() ? 0 : figures.delays.front();
  state.counters["concealed"] = double(figures.stats.concealed);
  state.counters["recovered"] = double(figures.stats.recovered);
  state.counters["late"] = double(figures.stats.late);
  state.counters["silent_ms"] = figures.silentMs;
  state.counters["end_ms"] = figures.endMs;
}

// Datagram loss (percent) and jitter (ms).
void BM_PlayoutUnderLossAndJitter(benchmark::State& state) {
  Network network;
  network.loss = static_cast<double>(state.range(0)) / 100.0;
  network.jitter = std::chrono::milliseconds(state.range(1));
  report(state, network);
}
BENCHMARK(BM_PlayoutUnderLossAndJitter)
    ->ArgNames({"loss%", "jitter_ms"})
    ->Args({0, 0})
    ->Args({5, 0})
    ->Args({20, 0})
    ->Args({0, 20})
    ->Args({5, 20})
    ->Args({20, 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Stalls of the TCP stream: shortest and longest stall, shortest and longest gap (ms).
void BM_PlayoutThroughStalls(benchmark::State& state) {
  Network network;
  network.minStall = std::chrono::milliseconds(state.range(0));
  network.maxStall = std::chrono::milliseconds(state.range(1));
  network.minGap = std::chrono::milliseconds(state.range(2));
  network.maxGap = std::chrono::milliseconds(state.range(3));
  report(state, network);
}
BENCHMARK(BM_PlayoutThroughStalls)
    ->ArgNames({"stall_min", "stall_max", "gap_min", "gap_max"})
    ->Args({30, 60, 300, 800})
    ->Args({80, 200, 1000, 2000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The device's clock against the sender's: an hour of one continuous spurt, the device this
// many ppm fast (+) or slow (-). Counters: short_reads (reads that found less queued than they
// took), queue_min_ms and queue_max_ms (the speaker's queue in the mix before a read, after
// the first second), buffered_max (packets in the jitter buffer), skipped_ms, concealed, late.
void BM_PlayoutDrift(benchmark::State& state) {
  fixtures::DriftFigures figures;
  for (auto _ : state) {
    figures = fixtures::runDrift(double(state.range(0)), std::chrono::minutes(60));
  }
  state.counters["short_reads"] = double(figures.shortReads);
  state.counters["queue_min_ms"] = double(figures.leastQueued) / 48.0;
  state.counters["queue_max_ms"] = double(figures.mostQueued) / 48.0;
  state.counters["buffered_max"] = double(figures.mostBuffered);
  state.counters["skipped_ms"] = double(figures.stats.skipped) / 48.0;
  state.counters["concealed"] = double(figures.stats.concealed);
  state.counters["late"] = double(figures.stats.late);
}
BENCHMARK(BM_PlayoutDrift)
    ->ArgNames({"ppm"})
    ->Args({-1000})
    ->Args({-100})
    ->Args({100})
    ->Args({1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlotta::bench
