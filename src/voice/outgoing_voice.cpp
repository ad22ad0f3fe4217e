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
  const std::size_t count = std::min(frame.size(), frame_.size());
  std::copy_n(frame.begin(), count, frame_.begin());
  std::fill(frame_.begin() + static_cast<std::ptrdiff_t>(count), frame_.end(), std::int16_t{0});
  transmit(false);
  transmitting_ = true;
}

void OutgoingVoice::finish() {
  if (transmitting_) {
    // The end mark rides on one frame of silence right after the last one sent: listeners
    // see it with the next sequence number, and the last frame of speech went out on time.
    frame_.fill(0);
    transmit(true);
  }
  transmitting_ = false;
  if (auto reset = encoder_.reset(); !reset) log::write("voice: {}", reset.error().message());
}

void OutgoingVoice::skip() {
  // A transmission that was open ends in this frame's place.
  if (transmitting_) {
    finish();
    return;
  }
  advanceSequence();
}

void OutgoingVoice::advanceSequence() { sequence_ = (sequence_ + 1) % sequenceModulus; }

void OutgoingVoice::transmit(bool last) {
  if (!wire_.opusAnnounced()) return;
  auto length = encoder_.encodeInto(frame_, encoded_);
  if (!length) {
    log::write("voice: {}", length.error().message());
    return;
  }
  packet_.clear();
  appendOutgoingVoice(packet_, sequence_, std::span(encoded_.data(), *length), last,
                      wire_.voicePosition());
  advanceSequence();
  wire_.writeVoice(packet_);
}

}  // namespace parlotta::voice
