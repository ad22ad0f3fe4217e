// Parses arbitrary voice packets and decodes their Opus bytes as a speaker's playout does.
#include <cstddef>
#include <cstdint>
#include <span>

#include "voice/opus_codec.h"
#include "voice/voice_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlotta::voice;
  static auto decoder = OpusPacketDecoder::create();
  auto voice = parseVoicePacket(std::span(data, size));
  if (!voice) return 0;
  if (voice->opus.size() > size) __builtin_trap();
  if (decoder.has_value()) {
    auto samples = decoder->decode(voice->opus);
    if (samples.has_value() && samples->size() > static_cast<std::size_t>(maxDecodedSamples))
      __builtin_trap();
  }
  return 0;
}
