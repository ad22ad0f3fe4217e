#include "voice/outgoing_voice.h"

#include <algorithm>

#include "common/log.h"
#include "voice/voice_packet.h"

namespace parlotta::voice {
namespace {

constexpr std::int64_t sequenceModulus = 2147483647;

}  // namespace

Result<std::unique_ptr<OutgoingVoice>> OutgoingVoice::create(VoiceWire& wire) {
  auto encoder = OpusFrameEncoder::create();
  if (!encoder) return encoder.error();
  return std::unique_ptr<OutgoingVoice>(new OutgoingVoice(wire, std::move(*encoder)));
}

OutgoingVoice::OutgoingVoice(VoiceWire& wire, OpusFrameEncoder encoder)
    : wire_(wire), encoder_(std::move(encoder)) {
  packet_.reserve(16 + maxEncodedBytes);
}

void OutgoingVoice::send(std::span<const std::int16_t> frame) {
  if (holding_) transmit(false);
  const std::size_t count = std::min(frame.size(), held_.size());
  std::copy_n(frame.begin(), count, held_.begin());
  std::fill(held_.begin() + static_cast<std::ptrdiff_t>(count), held_.end(), std::int16_t{0});
  holding_ = true;
}

void OutgoingVoice::finish() {
  if (holding_) transmit(true);
  holding_ = false;
  if (auto reset = encoder_.reset(); !reset) log::write("voice: {}", reset.error().message());
}

void OutgoingVoice::skip() {
  if (holding_) finish();
  advanceSequence();
}

void OutgoingVoice::advanceSequence() { sequence_ = (sequence_ + 1) % sequenceModulus; }

void OutgoingVoice::transmit(bool last) {
  if (!wire_.opusAnnounced()) return;
  auto length = encoder_.encodeInto(held_, encoded_);
  if (!length) {
    log::write("voice: {}", length.error().message());
    return;
  }
  packet_.clear();
  appendOutgoingVoice(packet_, sequence_, std::span(encoded_.data(), *length), last);
  advanceSequence();
  wire_.writeVoice(packet_);
}

}  // namespace parlotta::voice
