// Feeds arbitrary datagrams through the voice client's datagram channel, once a CryptSetup has
// keyed it, and their voice through the protocol core: the crypt state's placement of each nonce, the ping replies and the voice taken
// from UDP. Each datagram is one length byte then its bytes; the length byte's top bit says
// whether the bytes go as they are or sealed by the server's end first (so that they pass the
// tag and reach what reads the plaintext). A clock step of 0.5 s per datagram reaches the fall
// back to the tunnel and the resync requests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mumble.pb.h"
#include "voice/crypt_state.h"
#include "voice/datagram_channel.h"
#include "voice/protocol_core.h"

namespace {

using namespace parlotta::voice;
using namespace std::chrono_literals;

const std::string key = "0123456789abcdef";
const std::string clientNonce(16, '\x10');
const std::string serverNonce(16, '\x20');

std::span<const std::uint8_t> view(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The session as Murmur starts it: the key, one remote user and the sync.
std::string handshake() {
  MumbleProto::CryptSetup setup;
  setup.set_key(key);
  setup.set_client_nonce(clientNonce);
  setup.set_server_nonce(serverNonce);
  MumbleProto::UserState own;
  own.set_session(1);
  own.set_name("Own");
  MumbleProto::UserState speaker;
  speaker.set_session(2);
  speaker.set_name("Speaker");
  MumbleProto::ServerSync sync;
  sync.set_session(1);
  return encodeFrame(static_cast<std::uint16_t>(MessageType::cryptSetup),
                     setup.SerializeAsString()) +
         encodeFrame(static_cast<std::uint16_t>(MessageType::userState), own.SerializeAsString()) +
         encodeFrame(static_cast<std::uint16_t>(MessageType::userState),
                     speaker.SerializeAsString()) +
         encodeFrame(static_cast<std::uint16_t>(MessageType::serverSync), sync.SerializeAsString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Instant now{TimePoint{} + 1h, 1'700'000'000'000'000'000};
  ProtocolCore core(now.steady);
  DatagramChannel channel;
  core.receive(view(handshake()), now.steady);
  while (auto effects = core.next(now, true)) {
    if (effects->cryptSetup) channel.applyCryptSetup(*effects->cryptSetup, now.steady);
  }
  CryptState server;
  if (!server.setKey(key, serverNonce, clientNonce, now.steady)) __builtin_trap();

  std::vector<std::uint8_t> sealed;
  const std::span<const std::uint8_t> bytes(data, size);
  for (std::size_t at = 0; at < bytes.size();) {
    const bool seal = (bytes[at] & 0x80) != 0;
    const std::size_t length = std::min<std::size_t>(bytes[at] & 0x7F, bytes.size() - at - 1);
    const auto datagram = bytes.subspan(at + 1, length);
    at += 1 + length;
    if (seal) server.encrypt(datagram, sealed);
    const DatagramIn in = channel.take(seal ? sealed : datagram, now);
    if (in.heard) core.heardFrom(now.steady);
    if (in.voice) {
      const Effects effects = core.receiveVoice(*in.voice, now, true);
      // Voice only of the users the server described.
      if (effects.voice && effects.voice->sender != 1 && effects.voice->sender != 2) {
        __builtin_trap();
      }
    }
    now.steady += 500ms;
    now.unixNanoseconds += std::chrono::nanoseconds(500ms).count();
    const Due due = core.due(now, channel.report());
    channel.due(now);
    std::vector<std::uint8_t> voice;
    channel.seal(datagram, voice);
    if (due.end) return 0;
  }
  return 0;
}
