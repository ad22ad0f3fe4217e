/*
 * Turns messages into length-prefixed frames for writing and cuts a received byte stream back into
 * frames. Received bytes go in through append() in pieces of whatever size, and next() takes out
 * one frame per call, so it has to be called until it gives none. A read offset moves past the
 * consumed frames, which spares shifting the buffer for each of them.
 */
#include "voice/framing.h"

#include <fmt/format.h>

namespace parlotta::voice {

std::string messageTypeName(std::uint16_t type) {
  switch (static_cast<MessageType>(type)) {
    case MessageType::version:
      return "Version";
    case MessageType::udpTunnel:
      return "UDPTunnel";
    case MessageType::authenticate:
      return "Authenticate";
    case MessageType::ping:
      return "Ping";
    case MessageType::reject:
      return "Reject";
    case MessageType::serverSync:
      return "ServerSync";
    case MessageType::channelRemove:
      return "ChannelRemove";
    case MessageType::channelState:
      return "ChannelState";
    case MessageType::userRemove:
      return "UserRemove";
    case MessageType::userState:
      return "UserState";
    case MessageType::cryptSetup:
      return "CryptSetup";
    case MessageType::codecVersion:
      return "CodecVersion";
    case MessageType::userStats:
      return "UserStats";
    case MessageType::requestBlob:
      return "RequestBlob";
  }
  // Reached by values outside the enum, which arrive here as plain numbers: 10 gives "type 10".
  return fmt::format("type {}", type);
}

std::string encodeFrame(std::uint16_t type, std::string_view payload) {
  std::string out;
  out.reserve(frameHeaderSize + payload.size());
  appendFrame(out, type, payload);
  return out;
}

void appendFrame(std::string& out, std::uint16_t type, std::string_view payload) {
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type & 0xFF));
  const auto length = static_cast<std::uint32_t>(payload.size());
  // Highest byte first: a length of 300 is written as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((length >> shift) & 0xFF));
  out.append(payload);
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
  // The consumed prefix is dropped only once it is at least half of the buffer, so no more bytes
  // are moved than are freed: of 100 bytes, 50 consumed ones go, 49 stay for now.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<std::optional<Frame>> FrameReader::next() {
  // Past a bad length the start of the next message is unknown, so the first error is repeated
  // from then on.
  if (failed_) return *failed_;
  const std::size_t available = buffer_.size() - start_;
  if (available < frameHeaderSize) return std::optional<Frame>();
  const auto* header = reinterpret_cast<const std::uint8_t*>(buffer_.data() + start_);
  const auto type = static_cast<std::uint16_t>((header[0] << 8) | header[1]);
  const std::uint32_t length = (std::uint32_t(header[2]) << 24) | (std::uint32_t(header[3]) << 16) |
                               (std::uint32_t(header[4]) << 8) | std::uint32_t(header[5]);
  // Decided on the header alone, so an oversized message is refused without waiting for its
  // payload.
  if (length > maxPayloadSize) {
    failed_ = Error(fmt::format("message of type {} is {} bytes, over the bound of {}", type,
                                length, maxPayloadSize));
    return *failed_;
  }
  // Nothing is consumed here; a later call parses the same header again.
  if (available - frameHeaderSize < length) return std::optional<Frame>();
  Frame frame{type, buffer_.substr(start_ + frameHeaderSize, length)};
  start_ += frameHeaderSize + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return std::optional<Frame>(std::move(frame));
}

}  // namespace parlotta::voice
