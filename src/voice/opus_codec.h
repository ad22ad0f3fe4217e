#pragma once
// Opus at 48 kHz mono: the encoder of outgoing frames and a decoder per remote user, with
// packet-loss concealment and in-band forward error correction (FEC) for missing packets.
// Every libopus return code becomes an Error with libopus's own text.

#include <opus/opus.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/audio_format.h"
#include "common/error.h"
#include "voice/audio_transport.h"

namespace parlotta::voice {

// The longest packet played: 60 ms, the most a Mumble client puts in one packet. Opus allows up
// to 120 ms; a longer packet than this is dropped unplayed.
inline constexpr int maxDecodedSamples = samplesIn(std::chrono::milliseconds(60));
inline constexpr int maxEncodedBytes = 40;  // 32 kbit/s at 10 ms frames

class OpusFrameEncoder {
 public:
  // CELT alone (the low-delay application), maximum bitrate; the frame size bounds the bytes
  // per frame.
  static Result<OpusFrameEncoder> create();

  // Encodes one 480-sample frame into at most maxEncodedBytes bytes.
  Result<std::string> encode(std::span<const std::int16_t> frame);
  // The same into `out`; returns the number of bytes.
  Result<std::size_t> encodeInto(std::span<const std::int16_t> frame,
                                 std::span<std::uint8_t, maxEncodedBytes> out);
  // Starts afresh after the end of a transmission.
  Status reset();

 private:
  struct Destroy {
    void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
  };
  explicit OpusFrameEncoder(OpusEncoder* encoder) : encoder_(encoder) {}
  std::unique_ptr<OpusEncoder, Destroy> encoder_;
};

class OpusPacketDecoder {
 public:
  static Result<OpusPacketDecoder> create();
  // Decodes one packet into at most maxDecodedSamples samples.
  Result<Samples> decode(std::span<const std::uint8_t> packet);
  // The same into `out`; returns the number of samples.
  Result<std::size_t> decodeInto(std::span<const std::uint8_t> packet,
                                 std::span<std::int16_t, maxDecodedSamples> out);
  // Packet-loss concealment: fills `out` (a multiple of 120 samples, 2.5 ms) with a
  // continuation of what was decoded before, in place of audio that is missing.
  Status conceal(std::span<std::int16_t> out);
  // The audio before `next` from the low-bitrate copy that `next` carries (see carriesFec),
  // into `out`, which must be as long as `next` decodes to; concealment where it carries none.
  Status recover(std::span<const std::uint8_t> next, std::span<std::int16_t> out);
  // Starts afresh: a new talk spurt, or another speaker.
  Status reset();

 private:
  struct Destroy {
    void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
  };
  explicit OpusPacketDecoder(OpusDecoder* decoder) : decoder_(decoder) {}
  std::unique_ptr<OpusDecoder, Destroy> decoder_;
};

// The number of samples at 48 kHz that a packet decodes to.
Result<int> opusPacketSamples(std::span<const std::uint8_t> packet);

// Whether the packet carries in-band FEC, a low-bitrate copy of the audio before it (only
// packets with a SILK part can).
bool carriesFec(std::span<const std::uint8_t> packet);

// "opus: " and libopus's text for a return code.
Error opusError(std::string_view operation, int code);

}  // namespace parlotta::voice
