// Mouth to ear on a clean loopback link: a click written into one helper's microphone (a pipe
// source) until it comes out of another helper's speaker (a pipe sink), through a real Murmur;
// each helper has its own real PulseAudio server. The pipes step 10.7 ms at a time (four
// channels of 16-bit samples to a 4096-byte page), as a sound card with short periods does. The
// microphone is fed and the speaker drained in real time; the clicks fall at every phase of the
// pages. Printed per helper binary: the delay from the click's write to its first loud sample
// read from the speaker, min, median and max over the clicks; and its two halves, split where a
// test client listening in the channel receives the click's packet. First, the same clicks
// through the test's devices alone (PulseAudio's pacat into the pipe sink), the part of the
// delay that is not the helpers'.
//
// Usage: bench_mouth_to_ear [helper binary...]; every binary given runs the same clicks in
// turn, so that two builds are measured side by side in one run (default: the built helper).
// Prints figures only; asserts nothing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_signal.h"
#include "common/audio_format.h"
#include "fixtures/helper_process.h"
#include "fixtures/murmur.h"
#include "fixtures/pulse.h"
#include "helper_party.h"
#include "loud_packets.h"
#include "pipe_devices.h"
#include "voice/client.h"

namespace {

using namespace std::chrono_literals;
using namespace parlotta::bench;
using parlotta::testing::Murmur;
using parlotta::voice::Samples;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrame = parlotta::frameSamples;
constexpr int kClicks = 30;
// The pipe devices carry four copies of the sound, so that they move it 10.7 ms at a time.
constexpr int kPipeChannels = 4;
constexpr int kLoud = 4000;  // a sample above this is the click (the rest is silence)

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// When the first loud sample read from the speaker after `from` was read, if one came by
// `until` (looked at once at least).
std::optional<Clock::time_point> firstLoud(const PipeSpeaker& speaker, Clock::time_point from,
                                           Clock::time_point until) {
  for (;;) {
    const auto [heard, heardFrom] = speaker.since(from);
    const auto loud = std::find_if(heard.begin(), heard.end(),
                                   [](std::int16_t s) { return std::abs(int(s)) > kLoud; });
    if (loud != heard.end()) {
      return heardFrom + std::chrono::microseconds((loud - heard.begin()) * 1'000'000 / 48'000);
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// The test's devices alone: clicks played by pacat (PulseAudio's own client, 40 ms of latency
// asked for, as the helper asks for its playback) into the same kind of pipe sink. What the
// helper adds on its side is the packet-to-ear delay less this.
void measureDevicesAlone() {
  HelperParty party(kPipeChannels);
  PipeSpeaker speaker(party.fifo("speaker"), kPipeChannels);
  const std::string command = "PULSE_SERVER='" + party.pulseAddress() +
                              "' pacat --playback --raw --format=s16le --rate=48000 --channels=1"
                              " --latency-msec=40 --device=speaker";
  FILE* player = ::popen(command.c_str(), "w");
  if (player == nullptr) fail("pacat: " + command);
  std::vector<double> delays;
  auto next = Clock::now();
  Clock::time_point clickAt{};
  Clock::time_point asked{};
  for (int frame = 0; frame < 300 + kClicks * 50; ++frame) {
    std::this_thread::sleep_until(next);
    next += 10ms;
    const bool click = frame >= 300 && frame % 50 == 0;
    const Samples samples = click ? clickFrame() : Samples(kFrame);
    if (click) asked = Clock::now();
    std::fwrite(samples.data(), 2, samples.size(), player);
    std::fflush(player);
    if (click) clickAt = Clock::now();
    if (frame >= 300 && frame % 50 == 40 && clickAt != Clock::time_point{}) {
      if (auto heard = firstLoud(speaker, asked, Clock::now()))
        delays.push_back(ms(*heard - clickAt));
      clickAt = {};
    }
  }
  ::pclose(player);
  if (delays.empty()) {
    std::printf("== the test's devices alone: no click arrived\n");
    return;
  }
  std::sort(delays.begin(), delays.end());
  std::printf(
      "== the test's devices alone (pacat, 40 ms latency -> pipe sink -> speaker FIFO):"
      " min %.1f ms, median %.1f ms, max %.1f ms (%zu of %d clicks)\n",
      delays.front(), delays[delays.size() / 2], delays.back(), delays.size(), kClicks);
  std::fflush(stdout);
}

void measure(const std::string& binary, const Murmur& murmur) {
  HelperParty talker(kPipeChannels);
  HelperParty listener(kPipeChannels);
  // Drained from before the helper plays, so that the sink never runs ahead of the reader.
  PipeSpeaker speaker(listener.fifo("speaker"), kPipeChannels);
  talker.join(binary, "Bench_Mouth", "be0c0000-0000-4000-8000-000000000011", murmur.port());
  listener.join(binary, "Bench_Ear", "be0c0000-0000-4000-8000-000000000012", murmur.port());
  // A test client that listens in the channel, straight to Murmur: it times each click's packet.
  auto packetListener = dialTestClient({murmur.host(), murmur.port()}, "Bench_Packet_Clock");
  auto packets = std::make_shared<LoudPacketClock>();
  const auto link = packetListener->attachAudioHandler(*packets);

  Clicker clicker;
  std::vector<double> delays, toPacket, fromPacket;
  std::mt19937 random(7);  // the same phases for every helper measured
  std::uniform_int_distribution<int> phase(0, 21'333);
  {
    MicrophoneFeed feed(
        talker.fifo("mic"), [&] { return clicker.next(); }, kPipeChannels);
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < kClicks; ++i) {
      const auto asked = Clock::now();
      clicker.ask();
      const auto heard = firstLoud(speaker, asked, asked + 2s);
      const auto packet = packets->firstAfter(asked, 0ms);
      if (const auto written = clicker.taken(); heard && written) {
        delays.push_back(ms(*heard - *written));
        if (packet) {
          toPacket.push_back(ms(*packet - *written));
          fromPacket.push_back(ms(*heard - *packet));
        }
      }
      // Apart, within the one transmission that an unmuted microphone makes; at every phase
      // of the devices' pages in turn, or one run's clicks all wait alike.
      std::this_thread::sleep_for(700ms + std::chrono::microseconds(phase(random)));
    }
  }
  packetListener->detachAudioHandler(link);
  packetListener->disconnect();
  packetListener->waitEnded();
  std::printf("== helper %s\n", binary.c_str());
  if (delays.empty()) {
    std::printf("  mouth to ear: no click arrived\n");
    return;
  }
  const auto line = [](const char* label, std::vector<double> values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    std::printf("  %-52s min %6.1f ms, median %6.1f ms, max %6.1f ms (%zu of %d clicks)\n", label,
                values.front(), values[values.size() / 2], values.back(), values.size(), kClicks);
  };
  line("mouth to ear (microphone FIFO -> speaker FIFO):", delays);
  line("  mouth to packet (-> a test client's receive):", toPacket);
  line("  packet to ear (a test client's receive ->):", fromPacket);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Murmur murmur;
  startMurmur(murmur);
  const std::vector<std::string> binaries = helperBinaries(argc, argv);
  measureDevicesAlone();
  for (const std::string& binary : binaries) measure(binary, murmur);
  return 0;
}
