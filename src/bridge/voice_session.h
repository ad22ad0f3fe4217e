#pragma once
// The bridge's voice-server session: the requested channel, the current connect attempt with
// its client, and the operations that the viewer's commands and the session's events run.
//
// Ownership: the bridge owns the session; the session owns each attempt (its dial worker, its
// client and the client's listener). The viewer's reader thread alone creates and releases
// attempts; the client's receive thread reports the session's events through the attempt's
// listener, and the dial worker hands the dialed client to its attempt. An ended session is
// released by the session's owner thread at the next connect or disconnect, or when the
// bridge goes: never on a thread of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/viewer_events.h"
#include "common/agent.h"
#include "common/limited_log.h"
#include "common/mutex.h"
#include "common/own_place.h"
#include "common/thread_role.h"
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

// What the session needs of the bridge's audio: create the audio stream for a session that
// came up, and tear it down when the session ends. Both run on the client's receive thread;
// the stream started for a client is stopped before that client goes.
class AudioHooks {
 public:
  virtual ~AudioHooks() = default;
  virtual void startAudio(voice::AudioTransport& client) = 0;
  virtual void stopAudio() = 0;
};

// The bridge has one voice session at a time: connect ends the one it has (established or
// still dialing) before it dials anew, and disconnect or the viewer's leaving also stop a dial
// in progress. A session that comes up after it was ended is closed at once, unannounced.
class VoiceSession {
 public:
  // The four belong to the bridge and outlive the session.
  VoiceSession(EventSink& events, AudioHooks& audio, const AgentIdentity& agent,
               const OwnPlace& place);
  // Ends the session and waits for its end; call it on the thread that ran the commands.
  ~VoiceSession();
  VoiceSession(const VoiceSession&) = delete;
  VoiceSession& operator=(const VoiceSession&) = delete;

  // The viewer's commands, on the viewer's reader thread.
  void connect(const ConnectRequest& request);
  void disconnect();
  // The viewer's connection ended: the session is closed without waiting for its end (the
  // viewer may no longer read the events that the end sends).
  void endForViewer();
  void joinChannel(std::string channel);
  void leaveChannel();

 private:
  struct Attempt;
  class Handlers;

  void runDial(Attempt& attempt, DialAddress server, std::string userName, std::string password,
               TlsContext tls, std::stop_token stop);
  // The attempt's listener, on the client's receive thread.
  void onEstablished(Attempt& attempt, Client& client);
  void onEnded(Attempt& attempt);
  void publishRoster(Client& client);
  void tryJoin(Client& client);

  // Stops the current attempt's dial and closes its session, keeping it among the ending ones.
  void endCurrent() REQUIRES(viewer_);
  // Releases every attempt that is no longer current, waiting for its end.
  void releaseEnded() REQUIRES(viewer_);
  // Whether the attempt is the current one and the viewer was told it is connected.
  bool isAnnounced(const Attempt& attempt) EXCLUDES(mutex_);
  // The client that commands act on: the current session's, once announced.
  Client* commandTarget() REQUIRES(mutex_);

  EventSink& events_;
  AudioHooks& audio_;
  const AgentIdentity& agent_;
  const OwnPlace& place_;

  ThreadRole viewer_{"viewer reader"};  // runs the commands; creates and releases attempts
  std::vector<std::unique_ptr<Attempt>> ending_ GUARDED_BY(viewer_);

  Mutex mutex_;  // never held while calling out
  std::string pendingChannel_ GUARDED_BY(mutex_);
  std::unique_ptr<Attempt> current_ GUARDED_BY(mutex_);

  // The placement's lines, which the server's channel and user changes can trigger again and
  // again.
  LimitedLog notFoundLog_{[](std::uint64_t count) {
    return fmt::format("and {} more times the channel was not found", count);
  }};
  LimitedLog movedLog_{[](std::uint64_t count) {
    return fmt::format("and {} more moves into the channel", count);
  }};
};

}  // namespace parlotta::bridge
