// The capture path's work per 10 ms frame (gain, level log, own voice activity, hand-over)
// next to the Opus encode of the same frame, which the voice client does for each of them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <thread>

#include "audio/capture.h"
#include "audio/microphone_processing.h"
#include "bench_signal.h"
#include "fixtures/speech.h"
#include "voice/opus_codec.h"
#include "voice/outgoing_voice.h"

namespace parlotta::bench {
namespace {

// processOutgoing while muted: everything but the encoding and sending.
void BM_ProcessOutgoingMuted(benchmark::State& state) {
  audio::CapturePath path(480, 1.5, [](const std::string&, bool, float) {});
  const voice::Samples signal = speechLikeSignal(480 * 100);
  std::size_t frame = 0;
  voice::Samples buffer(480);
  for (auto _ : state) {
    const auto first = signal.begin() + static_cast<std::ptrdiff_t>(480 * (frame++ % 100));
    std::copy(first, first + 480, buffer.begin());
    path.processOutgoing(buffer, false, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("per 480-sample frame");
}
BENCHMARK(BM_ProcessOutgoingMuted);

// A wire that takes every voice message and drops it, in the connection's place.
class DroppingWire final : public voice::VoiceWire {
 public:
  bool opusAnnounced() const override { return true; }
  void writeVoice(std::string_view packet) override { benchmark::DoNotOptimize(packet.data()); }
};

// processOutgoing while sending: the frame goes through the outgoing voice (Opus encode,
// packet and message built in reused buffers) to a wire that drops it. The difference to the
// bare encode below is the path's own cost.
void BM_ProcessOutgoingSending(benchmark::State& state) {
  audio::CapturePath path(480, 1.5, [](const std::string&, bool, float) {});
  DroppingWire wire;
  auto sender = voice::OutgoingVoice::create(wire);
  if (!sender) {
    state.SkipWithError(sender.error().message().c_str());
    return;
  }
  const voice::Samples signal = speechLikeSignal(480 * 100);
  std::size_t frame = 0;
  voice::Samples buffer(480);
  for (auto _ : state) {
    const auto first = signal.begin() + static_cast<std::ptrdiff_t>(480 * (frame++ % 100));
    std::copy(first, first + 480, buffer.begin());
    path.processOutgoing(buffer, true, sender->get());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("per 480-sample frame");
}
BENCHMARK(BM_ProcessOutgoingSending);

// The Opus encode of one frame as the voice client sets it up, of the signal given.
void encodeFrames(benchmark::State& state, const voice::Samples& signal) {
  auto encoder = voice::OpusFrameEncoder::create();
  if (!encoder || signal.size() < 480) {
    state.SkipWithError(encoder ? "no speech (espeak-ng or sox failed)"
                                : encoder.error().message().c_str());
    return;
  }
  const std::size_t frames = signal.size() / 480;
  std::array<std::uint8_t, voice::maxEncodedBytes> packet{};
  std::size_t frame = 0;
  for (auto _ : state) {
    const std::span<const std::int16_t> first(signal.data() + 480 * (frame++ % frames), 480);
    benchmark::DoNotOptimize(encoder->encodeInto(first, packet));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("per 480-sample frame");
}

void BM_OpusEncodeFrame(benchmark::State& state) {
  encodeFrames(state, speechLikeSignal(480 * 100));
}
BENCHMARK(BM_OpusEncodeFrame);

// The same of spoken words (espeak-ng), for which an encoder may choose other modes than for
// the steady harmonics above.
void BM_OpusEncodeSpokenFrame(benchmark::State& state) {
  encodeFrames(state, testing::spokenPhrase("the quick brown fox jumps over the lazy dog"));
}
BENCHMARK(BM_OpusEncodeSpokenFrame);

// The microphone's clean-up of one frame, far end first, as the capture worker would run it:
// state.range(0) = 1 with echo cancellation and noise suppression, 0 with both off (the
// high-pass filter alone).
void BM_MicrophoneProcessingFrame(benchmark::State& state) {
  const bool on = state.range(0) != 0;
  auto processing = audio::MicrophoneProcessing::create({on, on});
  if (!processing) {
    state.SkipWithError(processing.error().message().c_str());
    return;
  }
  const voice::Samples far = speechLikeSignal(480 * 100, 1);
  const voice::Samples near = speechLikeSignal(480 * 100, 2);
  voice::Samples frame(480);
  std::size_t at = 0;
  for (auto _ : state) {
    const std::size_t offset = 480 * (at++ % 100);
    (*processing)->farEnd(std::span(far).subspan(offset, 480));
    std::copy_n(near.begin() + std::ptrdiff_t(offset), 480, frame.begin());
    (*processing)->process(frame, 40);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("per 480-sample frame, far end included");
}
BENCHMARK(BM_MicrophoneProcessingFrame)->ArgName("on")->Arg(1)->Arg(0);

}  // namespace
}  // namespace parlotta::bench
