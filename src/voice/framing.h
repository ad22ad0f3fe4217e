#pragma once
// The TCP framing of the Mumble protocol: a 2-byte big-endian message type, a 4-byte
// big-endian payload length, then the payload.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace parlotta::voice {

enum class MessageType : std::uint16_t {
  version = 0,
  udpTunnel = 1,
  authenticate = 2,
  ping = 3,
  reject = 4,
  serverSync = 5,
  channelRemove = 6,
  channelState = 7,
  userRemove = 8,
  userState = 9,
  cryptSetup = 15,
  codecVersion = 21,
  userStats = 22,
  requestBlob = 23,
};

// The message type's name as the protocol calls it ("UserState"); "type N" for the others.
std::string messageTypeName(std::uint16_t type);

inline constexpr std::size_t frameHeaderSize = 6;
// A message whose payload is larger ends the session.
inline constexpr std::size_t maxPayloadSize = 10 * 1024 * 1024;

struct Frame {
  std::uint16_t type = 0;
  std::string payload;
};

// The header and payload of one message, ready to write.
std::string encodeFrame(std::uint16_t type, std::string_view payload);
// The same, appended to `out`.
void appendFrame(std::string& out, std::uint16_t type, std::string_view payload);

// Collects received bytes and cuts them into frames.
class FrameReader {
 public:
  void append(std::span<const std::uint8_t> bytes);
  // The next whole frame, none while it is incomplete, or an error for a length over the bound
  // (after which the reader stays failed).
  Result<std::optional<Frame>> next();

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::optional<Error> failed_;
};

}  // namespace parlotta::voice
