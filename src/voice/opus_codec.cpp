/*
 * Turns 10 ms frames of speech into Opus packets and packets back into samples, with two ways to
 * fill the gap a lost packet leaves. The forms that return a container allocate or wrap a buffer
 * and leave the work to the `Into` forms. Both codecs carry state from call to call, so frames and
 * packets must go through one object in stream order, and a gap must be filled before the packet
 * after it is decoded. The two packet inspectors at the end use no codec state.
 */
#include "voice/opus_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace parlotta::voice {

// A failed "encode" with OPUS_BAD_ARG reads "opus encode: invalid argument".
Error opusError(std::string_view operation, int code) {
  return Error(fmt::format("opus {}: {}", operation, opus_strerror(code)));
}

Result<OpusFrameEncoder> OpusFrameEncoder::create() {
  int code = OPUS_OK;
  // CELT alone, the low-delay application: at this rate libopus codes speech in its hybrid
  // mode (SILK below 8 kHz, CELT above), whose frames, held to maxEncodedBytes, now and then
  // decode to a burst of several times the speech's level, up to full scale. CELT alone keeps
  // the level, costs a fraction of the hybrid encoder's time and delays 4 ms less.
  OpusEncoder* raw =
      opus_encoder_create(sampleRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &code);
  if (code != OPUS_OK || raw == nullptr) {
    if (raw != nullptr) opus_encoder_destroy(raw);
    return opusError("encoder create", code);
  }
  // From here the wrapper owns the raw pointer, so the early return below frees it.
  OpusFrameEncoder encoder(raw);
  // With the rate at its maximum, the byte limit given to opus_encode sets the size: 40 bytes per
  // 10 ms is 32 kbit/s.
  code = opus_encoder_ctl(raw, OPUS_SET_BITRATE(OPUS_BITRATE_MAX));
  if (code != OPUS_OK) return opusError("set bitrate", code);
  return encoder;
}

Result<std::string> OpusFrameEncoder::encode(std::span<const std::int16_t> frame) {
  std::array<std::uint8_t, maxEncodedBytes> out{};
  auto length = encodeInto(frame, out);
  if (!length) return length.error();
  return std::string(reinterpret_cast<const char*>(out.data()), *length);
}

Result<std::size_t> OpusFrameEncoder::encodeInto(std::span<const std::int16_t> frame,
                                                 std::span<std::uint8_t, maxEncodedBytes> out) {
  // opus_encode is told a fixed sample count and reads that many from the pointer, so a shorter
  // span would be read past its end.
  if (frame.size() != static_cast<std::size_t>(frameSamples)) {
    return Error(
        fmt::format("opus encode: frame of {} samples, want {}", frame.size(), frameSamples));
  }
  const opus_int32 length =
      opus_encode(encoder_.get(), frame.data(), frameSamples, out.data(), maxEncodedBytes);
  if (length < 0) return opusError("encode", length);
  return static_cast<std::size_t>(length);
}

// Clears the signal history but keeps settings such as the bitrate, so create's setup need not be
// repeated.
Status OpusFrameEncoder::reset() {
  const int code = opus_encoder_ctl(encoder_.get(), OPUS_RESET_STATE);
  if (code != OPUS_OK) return opusError("encoder reset", code);
  return {};
}

Result<OpusPacketDecoder> OpusPacketDecoder::create() {
  int code = OPUS_OK;
  OpusDecoder* raw = opus_decoder_create(sampleRate, 1, &code);
  if (code != OPUS_OK || raw == nullptr) {
    if (raw != nullptr) opus_decoder_destroy(raw);
    return opusError("decoder create", code);
  }
  return OpusPacketDecoder(raw);
}

Result<Samples> OpusPacketDecoder::decode(std::span<const std::uint8_t> packet) {
  // Sized for the longest packet, 2880 samples, then cut to what was decoded.
  Samples samples(maxDecodedSamples);
  auto count = decodeInto(
      packet, std::span<std::int16_t, maxDecodedSamples>(samples.data(), maxDecodedSamples));
  if (!count) return count.error();
  samples.resize(*count);
  return samples;
}

Result<std::size_t> OpusPacketDecoder::decodeInto(std::span<const std::uint8_t> packet,
                                                  std::span<std::int16_t, maxDecodedSamples> out) {
  // libopus takes a zero length as a lost packet and would return concealment as if it had been
  // decoded.
  if (packet.empty()) return Error("opus decode: empty packet");
  // A packet of more than 60 ms does not fit `out` and comes back as an error, not cut short.
  const int count =
      opus_decode(decoder_.get(), packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                  maxDecodedSamples, 0);
  if (count < 0) return opusError("decode", count);
  return static_cast<std::size_t>(count);
}

Status OpusPacketDecoder::conceal(std::span<std::int16_t> out) {
  // Null data with length 0 asks libopus for concealment, for as many samples as `out` holds.
  const int count =
      opus_decode(decoder_.get(), nullptr, 0, out.data(), static_cast<int>(out.size()), 0);
  if (count < 0) return opusError("conceal", count);
  std::fill(out.begin() + count, out.end(), std::int16_t{0});
  return {};
}

Status OpusPacketDecoder::recover(std::span<const std::uint8_t> next, std::span<std::int16_t> out) {
  if (next.empty()) return conceal(out);
  // The final 1 asks for the copy of the earlier audio, not for the packet's own; `next` must
  // still be decoded normally afterwards.
  const int count = opus_decode(decoder_.get(), next.data(), static_cast<opus_int32>(next.size()),
                                out.data(), static_cast<int>(out.size()), 1);
  if (count < 0) return opusError("decode fec", count);
  std::fill(out.begin() + count, out.end(), std::int16_t{0});
  return {};
}

Status OpusPacketDecoder::reset() {
  const int code = opus_decoder_ctl(decoder_.get(), OPUS_RESET_STATE);
  if (code != OPUS_OK) return opusError("decoder reset", code);
  return {};
}

Result<int> opusPacketSamples(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return Error("opus packet: empty");
  const int count =
      opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), sampleRate);
  if (count < 0) return opusError("packet", count);
  return count;
}

bool carriesFec(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return false;
  // The TOC byte's configuration: 0-11 SILK only, 12-15 hybrid, 16-31 CELT only.
  if ((packet[0] >> 3) >= 16) return false;
  // 48 is the most frames a packet can hold: 120 ms in frames of 2.5 ms.
  std::array<const unsigned char*, 48> frames{};
  std::array<opus_int16, 48> sizes{};
  const int count = opus_packet_parse(packet.data(), static_cast<opus_int32>(packet.size()),
                                      nullptr, frames.data(), sizes.data(), nullptr);
  // An empty first frame has no flag byte to read.
  if (count <= 0 || sizes[0] == 0) return false;
  // The SILK part of the first frame begins with one voice-activity flag per 20 ms SILK frame,
  // then the FEC flag; they are the top bits of its first byte.
  const int perFrame = opus_packet_get_samples_per_frame(packet.data(), sampleRate);
  constexpr int silkFrameSamples = samplesIn(std::chrono::milliseconds(20));
  // A 60 ms frame has 2880 / 960 = 3 SILK frames; a 10 ms one still has one flag, hence the floor
  // of 1.
  const int silkFrames = perFrame > silkFrameSamples ? perFrame / silkFrameSamples : 1;
  // With one SILK frame the FEC flag is bit 6, after one activity flag; with three it is bit 4.
  bool fec = ((frames[0][0] >> (7 - silkFrames)) & 1) != 0;
  if (opus_packet_get_nb_channels(packet.data()) == 2) {
    // In stereo the side channel's flags follow the mid channel's: its FEC flag is bit 4 with one
    // SILK frame and bit 0 with three, so both still lie in the first byte.
    fec = fec || ((frames[0][0] >> (6 - 2 * silkFrames)) & 1) != 0;
  }
  return fec;
}

}  // namespace parlotta::voice
