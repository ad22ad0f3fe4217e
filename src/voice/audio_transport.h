#pragma once
// What the audio engine needs of a voice client session: an outgoing audio queue per audio
// stream, incoming voice per remote user through an audio handler, and who a speaker is.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/queue.h"

namespace parlotta::voice {

// 16-bit mono samples at 48 kHz.
using Samples = std::vector<std::int16_t>;

// One decoded voice packet of a remote user.
struct VoicePacket {
  std::uint32_t sender = 0;          // the user's session
  Samples samples;                   // at most 2880
  bool endOfTransmission = false;    // the sender marked this packet the last of its talk spurt
};

// A remote user's incoming voice: the client waits until the worker has taken each packet.
// Closed when the user leaves, when the handler detaches and when the session ends.
using PacketQueue = HandOffQueue<VoicePacket>;

// The sending end of an outgoing audio queue: one frame (480 samples, 10 ms) per item.
// Closing it ends the transmission: the frame the client still holds goes out marked last.
using OutgoingQueue = HandOffQueue<Samples>;

class AudioTransport;

struct IncomingStream {
  std::shared_ptr<AudioTransport> client;
  std::uint32_t user = 0;  // the remote user's session
  std::shared_ptr<PacketQueue> packets;
};

class AudioHandler {
 public:
  virtual ~AudioHandler() = default;
  // Called on the client's receive thread at a user's first packet; must return at once.
  virtual void OnAudioStream(IncomingStream stream) = 0;
};

using AudioHandlerLink = std::uint64_t;

class AudioTransport {
 public:
  virtual ~AudioTransport() = default;
  // The length of one outgoing frame (10 ms).
  virtual std::chrono::nanoseconds audioInterval() const = 0;
  virtual std::shared_ptr<OutgoingQueue> newOutgoingQueue() = 0;
  virtual AudioHandlerLink attachAudioHandler(std::shared_ptr<AudioHandler> handler) = 0;
  // Detaching closes the packet queues that were handed to that handler.
  virtual void detachAudioHandler(AudioHandlerLink link) = 0;
  // The id by which the viewer knows a user: its avatar UUID, else its voice user name;
  // empty when the user is unknown.
  virtual std::string voiceIdentity(std::uint32_t session) = 0;
};

}  // namespace parlotta::voice
