// The playback path's work per incoming voice packet (gains, the user's queue, the remote
// voice activity) and the mix of the users' queues, next to the Opus decode of one packet,
// which the voice client does for each of them.

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <memory>
#include <vector>

#include "audio/incoming_voice.h"
#include "audio/mixer.h"
#include "audio/playback_gains.h"
#include "bench_signal.h"

namespace parlotta::bench {
namespace {

// For every user one 10 ms packet handled as the receive thread does (state.range(0) users,
// user gain state.range(1) / 100), then one 10 ms period of the playback callback mixing them
// all.
void BM_IncomingPacketsAndMix(benchmark::State& state) {
  const auto users = static_cast<std::size_t>(state.range(0));
  const double userGain = static_cast<double>(state.range(1)) / 100.0;
  audio::PlaybackGains gains(1.0);
  audio::Mixer mixer;
  std::vector<std::unique_ptr<audio::IncomingVoice>> voices;
  for (std::size_t user = 0; user < users; ++user) {
    const std::string id = "user" + std::to_string(user);
    gains.setUserVolume(id, userGain);
    voices.push_back(std::make_unique<audio::IncomingVoice>(
        id, gains, *mixer.addVoice(), [](const std::string&, bool, float) {},
        audio::steadyClock()));
  }
  // The voices are kept alive by the mixer until they are retired, which never happens here.
  std::vector<voice::Samples> packets;
  for (unsigned i = 0; i < 100; ++i) packets.push_back(speechLikeSignal(480, i));
  std::vector<std::byte> output(480 * 4);  // 10 ms of stereo
  std::size_t next = 0;
  for (auto _ : state) {
    for (auto& voice : voices) voice->play(packets[next++ % packets.size()], false);
    mixer.mixInto(output);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(users));
  state.SetLabel("items = packets of 480 samples; each iteration also mixes one 480-sample period");
}
BENCHMARK(BM_IncomingPacketsAndMix)
    ->ArgNames({"users", "userGain%"})
    ->Args({1, 100})
    ->Args({1, 150})
    ->Args({4, 150});

// The Opus decode of one 10 ms packet as the voice client sets it up: 48 kHz mono, room for
// 2880 samples.
void BM_OpusDecodePacket(benchmark::State& state) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  if (encoder == nullptr || decoder == nullptr) {
    state.SkipWithError("opus: cannot create the codec");
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    if (decoder != nullptr) opus_decoder_destroy(decoder);
    return;
  }
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(OPUS_BITRATE_MAX));
  const voice::Samples signal = speechLikeSignal(480 * 100);
  std::vector<std::vector<unsigned char>> packets;
  for (std::size_t frame = 0; frame < 100; ++frame) {
    std::vector<unsigned char> packet(40);
    const int size = opus_encode(encoder, signal.data() + 480 * frame, 480, packet.data(), 40);
    packet.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    packets.push_back(std::move(packet));
  }
  std::vector<opus_int16> decoded(2880);
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& packet = packets[next++ % packets.size()];
    benchmark::DoNotOptimize(opus_decode(
        decoder, packet.data(), static_cast<opus_int32>(packet.size()), decoded.data(), 2880, 0));
  }
  opus_encoder_destroy(encoder);
  opus_decoder_destroy(decoder);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("per 480-sample packet");
}
BENCHMARK(BM_OpusDecodePacket);

}  // namespace
}  // namespace parlotta::bench
