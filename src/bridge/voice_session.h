#pragma once
// The bridge's voice-server session: the recorded client, the requested channel and the
// operations that the viewer's commands and the session's events run.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/viewer_events.h"
#include "common/agent.h"
#include "voice/audio_transport.h"
#include "voice/dial_address.h"

namespace parlotta::voice {
class Client;
class TlsContext;
}  // namespace parlotta::voice

namespace parlotta::bridge {

using voice::Client;
using voice::DialAddress;
using voice::TlsContext;

struct ConnectRequest {
  DialAddress server;
  std::string password;
  std::string certFile;
  std::string keyFile;
};

// What the session handlers need of the bridge's audio: create the audio stream for a
// session that came up, and tear it down when the session ends.
class AudioHooks {
 public:
  virtual ~AudioHooks() = default;
  virtual void startAudio(const std::shared_ptr<voice::AudioTransport>& client) = 0;
  virtual void stopAudio() = 0;
};

// The bridge has one voice session at a time: connect ends the one it has (established or
// still dialing) before it dials anew, and disconnect or the viewer's leaving also stop a dial
// in progress. A session that comes up after it was ended is closed at once, unannounced.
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

  struct Attempt;  // one connect: its dial and its session
  class Handlers;  // the session handlers of one attempt

 private:
  void runDial(std::shared_ptr<Attempt> attempt, DialAddress server, std::string userName,
               std::string password, const TlsContext& tls, std::stop_token stop);
  void onEstablished(const std::shared_ptr<Attempt>& attempt,
                     const std::shared_ptr<Client>& client);
  void onEnded(const std::shared_ptr<Attempt>& attempt);
  // Stops the dial in progress and closes the recorded session; returns the clients to wait for.
  std::vector<std::shared_ptr<Client>> endCurrent();
  std::shared_ptr<Client> recordedClient() const;
  bool isCurrent(const std::shared_ptr<Attempt>& attempt) const;

  std::shared_ptr<EventSink> events_;
  std::shared_ptr<AudioHooks> audio_;
  std::shared_ptr<const AgentIdentity> agent_;
  mutable std::mutex mutex_;  // guards the fields below; never held while calling out
  std::string pendingChannel_;
  std::shared_ptr<Client> client_;               // the session commands act on
  std::shared_ptr<Attempt> attempt_;             // the latest connect, until ended
  std::vector<std::shared_ptr<Client>> ending_;  // sessions closed but maybe not yet ended
  std::vector<std::jthread> dialWorkers_;
};

}  // namespace parlotta::bridge
