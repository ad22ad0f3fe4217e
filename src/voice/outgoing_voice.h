#pragma once
// The encoder of one audio stream's outgoing voice: Opus frames in Mumble voice packets
// (codec 4, target 0) handed to the session, which sends them over UDP or in UDPTunnel
// messages. Buffers are reused; nothing is allocated per frame.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/own_place.h"
#include "voice/audio_transport.h"
#include "voice/opus_codec.h"

namespace parlotta::voice {

// Where the voice packets go: the session.
class VoiceWire {
 public:
  virtual ~VoiceWire() = default;
  // Frames are dropped until the server has announced Opus.
  virtual bool opusAnnounced() const = 0;
  // Sends one voice packet; a failure is the session's end, not the sender's.
  virtual void writeVoice(std::string_view packet) = 0;
  // Where the own avatar stands, carried by every packet; none until the viewer tells.
  virtual std::optional<WorldVector> voicePosition() const { return std::nullopt; }
};

class OutgoingVoice final : public VoiceSender {
 public:
  // The wire must outlive the sender.
  static Result<std::unique_ptr<OutgoingVoice>> create(VoiceWire& wire);

  // Frames that are not 480 samples long are padded with silence or cut.
  void send(std::span<const std::int16_t> frame) override;
  void finish() override;
  void skip() override;

 private:
  OutgoingVoice(VoiceWire& wire, OpusFrameEncoder encoder);
  void transmit(bool last);
  void advanceSequence();

  VoiceWire& wire_;
  OpusFrameEncoder encoder_;
  std::int64_t sequence_ = 0;  // modulo 2147483647, +1 per frame sent or skipped
  std::array<std::int16_t, frameSamples> frame_{};  // the frame being encoded
  bool transmitting_ = false;                       // frames went out since the last end mark
  std::array<std::uint8_t, maxEncodedBytes> encoded_{};
  std::string packet_;
};

}  // namespace parlotta::voice
