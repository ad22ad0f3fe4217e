// Feeds arbitrary bytes, cut at arbitrary points, to the message framing, and each whole
// message to the model the way the receive thread does.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mumble.pb.h"
#include "voice/framing.h"
#include "voice/model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlotta::voice;
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  FrameReader reader;
  Model model;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    reader.append(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
    for (;;) {
      auto frame = reader.next();
      if (!frame.ok()) return 0;
      if (!frame->has_value()) break;
      const Frame& f = **frame;
      switch (static_cast<MessageType>(f.type)) {
        case MessageType::channelState: {
          MumbleProto::ChannelState state;
          if (state.ParseFromString(f.payload)) model.applyChannelState(state);
          break;
        }
        case MessageType::userState: {
          MumbleProto::UserState state;
          if (state.ParseFromString(f.payload)) model.applyUserState(state);
          break;
        }
        case MessageType::channelRemove: {
          MumbleProto::ChannelRemove remove;
          if (remove.ParseFromString(f.payload)) model.removeChannel(remove.channel_id());
          break;
        }
        case MessageType::userRemove: {
          MumbleProto::UserRemove remove;
          if (remove.ParsePartialFromString(f.payload)) model.removeUser(remove.session());
          break;
        }
        default:
          break;
      }
    }
  }
  model.findChild(rootChannelId, "Lobby");
  return 0;
}
