// Feeds an arbitrary server byte stream, cut at arbitrary points, through the voice client's
// protocol core, the code the receive thread runs: framing, every message type, the model,
// the voice decoders and the ping figures. The first byte chooses the cut (low six bits) and
// how far the clock moves per message (top two bits); the rest is the stream.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "voice/opus_codec.h"
#include "voice/protocol_core.h"
#include "voice/voice_packet.h"

namespace {

using namespace parlotta::voice;
using namespace std::chrono_literals;

constexpr std::array<std::chrono::milliseconds, 4> clockSteps{0ms, 10ms, 500ms, 3s};

// What must hold whatever the server sent.
void check(const Effects& effects) {
  if (!effects.voice) return;
  // The packet handed over is whole Opus, and no longer than its header can say.
  const auto opus = effects.voice->opus;
  if (opus.size() > opusLengthMask || !opusPacketSamples(opus)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + (data[0] & 63);
  const auto step = clockSteps[data[0] >> 6];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  Instant now{TimePoint{} + 1h, 1'700'000'000'000'000'000};
  ProtocolCore core(now.steady);
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    core.receive(bytes.subspan(at, std::min(chunk, bytes.size() - at)), now.steady);
    while (auto effects = core.next(now, true)) {
      check(*effects);
      if (effects->end) return 0;
      now.steady += step;
      now.unixNanoseconds += std::chrono::nanoseconds(step).count();
    }
    if (core.due(now, DatagramReport{}).end) return 0;
  }
  // What other threads read: placement, the roster and the comment requests.
  const auto [users, own] = core.withModel([](const Model& model) {
    model.findChild(rootChannelId, "Lobby");
    const User* user = model.ownUser();
    return std::pair(model.users().size(), user ? user->session : 0);
  });
  if (users > maxUsers) __builtin_trap();
  core.claimCommentRequest(own, "hash");
  return 0;
}
