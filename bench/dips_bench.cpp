// Dips in a steady tone on a clean link: a test client speaks a tone of 3 s through a real
// Murmur on loopback, twenty times with a pause between (each tone its own talk spurt), and the
// helper plays it into a pipe speaker drained in real time (four channels, so that PulseAudio
// moves the audio 10.7 ms at a time). Inside each tone heard, from its first 5 ms frame at half
// its level or more to its last, a frame below half the level is a dip: audio that the device
// read short of, or that was concealed or left out. Printed per helper binary: the dipped
// frames, the tones that had any, the longest run of them and the lowest frame's level; and the
// delay from each tone's first packet sent to its first sound read from the speaker (a talk
// spurt's start on a device with short periods). First, the same tones through Opus alone,
// every packet decoded in turn: the codec's share.
//
// Usage: bench_dips [helper binary...]; every binary given plays the same tones in turn, so
// that two builds are measured side by side in one run (default: the built helper). Prints
// figures only; asserts nothing.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/audio_format.h"
#include "fixtures/murmur.h"
#include "helper_party.h"
#include "pipe_devices.h"
#include "voice/client.h"
#include "voice/opus_codec.h"

namespace {

using namespace std::chrono_literals;
using namespace parlotta::bench;
using parlotta::testing::Murmur;
using parlotta::voice::Samples;
using Clock = std::chrono::steady_clock;

constexpr int kTones = 20;
constexpr int kToneFrames = 300;  // 3 s of 10 ms frames
constexpr int kPipeChannels = 4;
constexpr std::size_t kWindow = 240;  // 5 ms
constexpr double kAmplitude = 8000;

double rms(const std::int16_t* samples, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += double(samples[i]) * double(samples[i]);
  return std::sqrt(sum / double(count));
}

struct ToneDips {
  int frames = 0;       // 5 ms frames inside the tone below half its level
  int longest = 0;      // of them in a row
  double lowest = 1.0;  // the lowest frame's level against the tone's
  bool heard = false;
};

// The tone in what the speaker played: its level is the median of the frames that carry it.
ToneDips dipsIn(const Samples& heard) {
  std::vector<double> levels;
  for (std::size_t at = 0; at + kWindow <= heard.size(); at += kWindow) {
    levels.push_back(rms(&heard[at], kWindow));
  }
  std::vector<double> loud;
  for (double level : levels) {
    if (level > kAmplitude / std::sqrt(2.0) / 4) loud.push_back(level);
  }
  ToneDips dips;
  if (loud.size() < 100) return dips;  // not even half a second of the tone
  dips.heard = true;
  std::nth_element(loud.begin(), loud.begin() + long(loud.size() / 2), loud.end());
  const double level = loud[loud.size() / 2];
  const auto isLoud = [level](double l) { return l >= level / 2; };
  const auto first = std::find_if(levels.begin(), levels.end(), isLoud);
  const auto last = std::find_if(levels.rbegin(), levels.rend(), isLoud).base();
  int run = 0;
  for (auto it = first; it < last; ++it) {
    if (isLoud(*it)) {
      run = 0;
      continue;
    }
    ++dips.frames;
    dips.longest = std::max(dips.longest, ++run);
    dips.lowest = std::min(dips.lowest, *it / level);
  }
  return dips;
}

// The next 10 ms of the tone.
void toneFrame(Samples& frame, std::size_t& phase) {
  for (auto& sample : frame) {
    sample = static_cast<std::int16_t>(kAmplitude *
                                       std::sin(2 * M_PI * 440.0 * double(phase++) / 48000));
  }
}

// The tones through Opus alone, every packet decoded in turn: what the codec does to them.
void measureCodecAlone() {
  auto encoder = parlotta::voice::OpusFrameEncoder::create();
  auto decoder = parlotta::voice::OpusPacketDecoder::create();
  if (!encoder || !decoder) fail("opus");
  int dipped = 0, tonesDipped = 0;
  std::size_t phase = 0;
  Samples frame(parlotta::frameSamples);
  for (int tone = 0; tone < kTones; ++tone) {
    Samples decoded(kWindow * 4, 0);  // silence before it
    for (int f = 0; f < kToneFrames; ++f) {
      toneFrame(frame, phase);
      const auto packet = encoder->encode(frame);
      if (!packet) fail("encode");
      const auto samples = decoder->decode(
          std::span(reinterpret_cast<const std::uint8_t*>(packet->data()), packet->size()));
      if (!samples) fail("decode");
      decoded.insert(decoded.end(), samples->begin(), samples->end());
    }
    decoded.insert(decoded.end(), kWindow * 4, 0);
    (void)encoder->reset();
    (void)decoder->reset();
    const ToneDips dips = dipsIn(decoded);
    dipped += dips.frames;
    tonesDipped += dips.frames > 0 ? 1 : 0;
  }
  std::printf("== the tones through Opus alone: %d dips in %d of %d tones\n", dipped, tonesDipped,
              kTones);
  std::fflush(stdout);
}

void measure(const std::string& binary, const Murmur& murmur) {
  HelperParty listener(kPipeChannels);
  // Drained from before the helper plays, so that the sink never runs ahead of the reader.
  PipeSpeaker speaker(listener.fifo("speaker"), kPipeChannels);
  listener.join(binary, "Bench_Ear", "be0c0000-0000-4000-8000-000000000021", murmur.port());
  auto talker = dialTestClient({murmur.host(), murmur.port()}, "Bench_Tone");
  auto sender = talker->newVoiceSender();
  if (!sender) fail("no voice sender");
  std::this_thread::sleep_for(1s);

  int dipped = 0, tonesDipped = 0, heard = 0, longest = 0;
  double lowest = 1.0;
  std::vector<double> firstSound;  // ms from the first packet sent
  std::size_t phase = 0;
  for (int tone = 0; tone < kTones; ++tone) {
    const auto from = Clock::now();
    auto next = from;
    Samples frame(parlotta::frameSamples);
    for (int f = 0; f < kToneFrames; ++f) {
      std::this_thread::sleep_until(next);
      next += 10ms;
      toneFrame(frame, phase);
      sender->send(frame);
    }
    sender->finish();
    // The pause between tones: the spurt ends, and the tone's tail has been played.
    std::this_thread::sleep_for(1s);
    const auto [played, playedFrom] = speaker.since(from);
    const auto loud = std::find_if(played.begin(), played.end(), [](std::int16_t sample) {
      return std::abs(int(sample)) > kAmplitude / 4;
    });
    if (loud != played.end()) {
      firstSound.push_back(std::chrono::duration<double, std::milli>(playedFrom - from).count() +
                           double(loud - played.begin()) * 1000.0 / 48000.0);
    }
    const ToneDips dips = dipsIn(played);
    if (!dips.heard) continue;
    ++heard;
    dipped += dips.frames;
    tonesDipped += dips.frames > 0 ? 1 : 0;
    longest = std::max(longest, dips.longest);
    lowest = std::min(lowest, dips.lowest);
  }
  talker->disconnect();
  talker->waitEnded();
  std::printf("== helper %s\n", binary.c_str());
  std::printf(
      "  dips (5 ms frames below half the tone's level inside it): %d in %d of %d tones heard"
      " (%d sent), longest %d frames in a row, lowest %.0f %% of the level\n",
      dipped, tonesDipped, heard, kTones, longest, dipped > 0 ? lowest * 100 : 100.0);
  if (!firstSound.empty()) {
    std::sort(firstSound.begin(), firstSound.end());
    std::printf(
        "  first packet to first sound (test client send -> Murmur -> helper -> pipe sink):"
        " min %.1f ms, median %.1f ms, max %.1f ms (%zu of %d tones)\n",
        firstSound.front(), firstSound[firstSound.size() / 2], firstSound.back(), firstSound.size(),
        kTones);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Murmur murmur;
  startMurmur(murmur);
  measureCodecAlone();
  for (const std::string& binary : helperBinaries(argc, argv)) measure(binary, murmur);
  return 0;
}
