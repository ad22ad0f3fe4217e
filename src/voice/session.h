#pragma once
// The bridge's voice-server session: the recorded client, the requested channel and the
// operations that the viewer's commands and the session's events run.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/agent.h"
#include "common/event.h"
#include "voice/audio_transport.h"

namespace parlotta::voice {

struct ConnectRequest {
  std::string host;
  std::int64_t port = 0;
  std::string password;
  std::string certFile;
  std::string keyFile;
};

// What the session handlers need of the bridge's audio: create the audio stream for a
// session that came up, and tear it down when the session ends.
class AudioHooks {
 public:
  virtual ~AudioHooks() = default;
  virtual void startAudio(const std::shared_ptr<AudioTransport>& client) = 0;
  virtual void stopAudio() = 0;
};

class VoiceSession : public std::enable_shared_from_this<VoiceSession> {
 public:
  VoiceSession(std::shared_ptr<EventSink> events, std::shared_ptr<AudioHooks> audio,
               std::shared_ptr<const AgentIdentity> agent);
  ~VoiceSession();

  void connect(const ConnectRequest& request);
  // The disconnect command.
  void disconnect();
  // The viewer's connection ended.
  void endForViewer();
  // The joinChannel command: remembers the channel, then tryJoin.
  void joinChannel(std::string channel);
  void tryJoin();
  void leaveChannel();
  void publishRoster();

 private:
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<AudioHooks> audio_;
  std::shared_ptr<const AgentIdentity> agent_;
  mutable std::mutex mutex_;  // guards the fields below
  std::string pendingChannel_;
};

}  // namespace parlotta::voice
