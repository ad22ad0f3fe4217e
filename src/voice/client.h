#pragma once
// Our Mumble client: one session with a Murmur server over TLS, voice carried in encrypted
// datagrams over UDP while the server answers them, else on the same connection (UDPTunnel).
// One receive thread owns the connection: it reads it and the datagram socket, drives the
// protocol core with what it reads and carries out each message's effects (the session's events
// one at a time, every remote user's voice packets to the audio handlers), runs the handlers'
// timers, and writes everything bound for the server from the outgoing queue, taking only what
// the socket takes. Other threads (the viewer's commands, the audio stream's capture worker)
// only queue their messages; none of them ever waits on the socket.
//
// Ownership: whoever dials owns the client (a unique_ptr). Its listeners and audio handlers are
// observers it does not own: listeners outlive the client, audio handlers are detached by their
// owner before they go. The receive thread never destroys the client: after the session-end
// event the loop just ends, and ~Client (on the owner's thread) disconnects and joins it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_role.h"
#include "voice/audio_transport.h"
#include "voice/datagram_channel.h"
#include "voice/dial_address.h"
#include "voice/framing.h"
#include "voice/model.h"
#include "voice/outgoing_queue.h"
#include "voice/outgoing_voice.h"
#include "voice/protocol_core.h"
#include "voice/tls_connection.h"

namespace google::protobuf {
class MessageLite;
}
namespace MumbleProto {
class UserState;
class RequestBlob;
}  // namespace MumbleProto

namespace parlotta::voice {

class Client;

// The session's events, delivered on the receive thread one at a time. The change events come
// only once the session is established; the end comes only after the established event. A
// listener must not destroy the client (its owner does, on another thread).
class SessionListener {
 public:
  virtual ~SessionListener() = default;
  virtual void onSessionEstablished(Client& client) = 0;
  virtual void onUserChange(Client& client) = 0;
  virtual void onChannelChange(Client& client) = 0;
  virtual void onSessionEnd(Client& client, const std::string& reason) = 0;
};

struct ClientConfig {
  std::string userName;
  std::string password;
  std::chrono::milliseconds audioInterval{10};
  // Not owned: each outlives the client.
  std::vector<SessionListener*> listeners;
  // Voice over encrypted UDP next to the TLS tunnel. Off, every packet goes through the tunnel.
  bool voiceOverUdp = true;
  // Where the own avatar stands: every outgoing voice packet carries its position. Not owned;
  // outlives the client. None: the packets carry no position.
  const OwnPlace* ownPlace = nullptr;
};

struct DialSettings {
  std::chrono::milliseconds timeout{10'000};  // bounds the whole dial, up to ServerSync
  std::string sourceAddress;                  // local address to dial from, when not empty
  std::chrono::milliseconds writeBound{voice::writeBound};  // a write without progress ends it
};

class Client final : public AudioTransport, private VoiceWire {
 public:
  // Connects, signs in and returns once the server has synchronised the session (after the
  // session-established event has run). The error is the server's refusal, the
  // synchronisation time-out or the network's failure. Whether the session is established is
  // decided once, when ServerSync arrives before the time-out: a session that synchronises
  // in time is returned even when its established event runs past the time-out, and one that
  // synchronises too late is never established. So when a listener's onSessionEstablished has
  // run, dial returns that client, never an error; and onSessionEnd comes only after it.
  static Result<std::unique_ptr<Client>> dial(const DialAddress& server, ClientConfig config,
                                              const TlsContext& tls, const DialSettings& settings,
                                              std::stop_token stop = {});
  // Disconnects and joins the receive thread. Never on the receive thread (not from a
  // listener or an audio handler).
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the function on the model under the model lock; copy what is needed out of it.
  template <class F>
  auto withModel(F&& read) const {
    return core_.withModel(std::forward<F>(read));
  }

  // Raw writes, queued for the receive thread to write: they never wait on the network. An error
  // once the session ended, or while the server has taken nothing for long; callers may ignore
  // it.
  Status writeUserState(const MumbleProto::UserState& state);
  Status writeMessage(MessageType type, const google::protobuf::MessageLite& message);
  Status writeRequestBlob(const MumbleProto::RequestBlob& request);

  // Writes a RequestBlob for the user's comment unless one was written for this hash already.
  void requestCommentOnce(std::uint32_t session, const std::string& commentHash);

  // Closes the connection; the session-end event follows when the session was established.
  void disconnect();
  // Waits until the receive thread has finished, session-end event included. Never call it on
  // the receive thread.
  void waitEnded();
  bool ended() const;

  // AudioTransport
  std::chrono::nanoseconds audioInterval() const override { return config_.audioInterval; }
  std::unique_ptr<VoiceSender> newVoiceSender() override;
  AudioHandlerLink attachAudioHandler(AudioHandler& handler) override;
  void detachAudioHandler(AudioHandlerLink link) override;

  // Tunnelled voice packets dropped because the server took no data, over the session.
  std::uint64_t tunnelledVoiceDropped() const { return outgoing_.voiceDropped(); }

 private:
  // waiting -> synchronised (ServerSync arrived in time; the established event runs) ->
  // established; or waiting -> failed (the session ended) or abandoned (the dial gave up).
  enum class DialState { waiting, synchronised, established, failed, abandoned };

  Client(std::unique_ptr<TlsConnection> connection, ClientConfig config,
         std::chrono::milliseconds writeBound);
  Status start();

  void receiveLoop();
  // Carries out the effects of every whole message received; the end's cause when the session
  // must end.
  std::optional<Error> handleMessages() REQUIRES(receiveLoop_);
  // Takes the datagrams waiting on the channel, `most` at a time at most, hands their voice to
  // the core and carries out their effects; `received` tells whether any came.
  std::optional<Error> handleDatagrams(bool& received, int most) REQUIRES(receiveLoop_);
  // What the TLS layer holds already, then the datagrams waiting (`most` of them at most).
  std::optional<Error> readDatagrams(std::span<std::uint8_t> buffer, bool& received, int most)
      REQUIRES(receiveLoop_);
  // Handles the messages the TLS layer already holds, without waiting for more.
  std::optional<Error> drainConnection(std::span<std::uint8_t> buffer) REQUIRES(receiveLoop_);
  // Writes what waits to be written as far as the socket takes it; the end's cause when the
  // server took nothing for the write bound, or the write failed.
  std::optional<Error> writeOutgoing(TimePoint now) REQUIRES(receiveLoop_);
  // Until when the loop may wait: the write bound of bytes the socket has not taken.
  TimePoint writeDeadline() const REQUIRES(receiveLoop_);
  // Queues the receive thread's own messages (answers, pings).
  void queueControl(const std::string& messages);
  std::optional<Error> apply(Effects& effects) REQUIRES(receiveLoop_);
  void apply(const ChannelEffects& effects) REQUIRES(receiveLoop_);
  void onEstablished() REQUIRES(receiveLoop_);
  void endSession(const std::string& cause) REQUIRES(receiveLoop_);
  // ServerSync decides the dial unless it gave up already: false then, and the session is
  // never established.
  bool claimEstablishment() EXCLUDES(stateMutex_);
  void finishEstablishment() EXCLUDES(stateMutex_);

  // Runs the audio handlers' timers; returns the earliest instant they want to run again, and
  // whether any of them batches voice.
  AudioSchedule runAudioTimers(TimePoint now);
  // Whether an audio handler is attached (incoming voice is handed over only to one).
  bool hasAudioHandlers() EXCLUDES(audioMutex_);
  // Calls every attached audio handler, under the audio lock.
  template <class Call>
  void forEachAudioHandler(Call&& call) EXCLUDES(audioMutex_);

  // VoiceWire
  bool opusAnnounced() const override { return core_.opusAnnounced(); }
  void writeVoice(std::string_view packet) override;
  std::optional<WorldVector> voicePosition() const override {
    return config_.ownPlace ? config_.ownPlace->position() : std::nullopt;
  }

  template <class Listener>
  void notify(Listener&& call) REQUIRES(receiveLoop_);

  ClientConfig config_;  // its listeners move to listeners_
  std::unique_ptr<TlsConnection> connection_;
  const std::chrono::milliseconds writeBound_;  // a write without progress for it ends the session
  // Requested by disconnect(): also ends a hand-over that waits for a slow audio worker.
  std::stop_source sessionStop_;
  ThreadRole receiveLoop_{"voice receive loop"};
  const std::vector<SessionListener*> listeners_;

  // Driven by the receive thread; it holds the model and its lock.
  ProtocolCore core_;
  // Without a socket (off, or it could not be opened) voice stays on the tunnel.
  DatagramChannel channel_;

  // Everything bound for the server waits here until the receive thread writes it.
  OutgoingQueue outgoing_;
  std::string unwritten_ GUARDED_BY(receiveLoop_);    // taken from the queue, not yet all written
  std::size_t written_ GUARDED_BY(receiveLoop_) = 0;  // of unwritten_
  TimePoint lastWriteProgress_ GUARDED_BY(receiveLoop_);

  mutable Mutex stateMutex_;  // guards the dial state, the error and the end
  CondVar stateChanged_;
  DialState dialState_ GUARDED_BY(stateMutex_) = DialState::waiting;
  std::optional<Error> failure_ GUARDED_BY(stateMutex_);
  bool receiveDone_ GUARDED_BY(stateMutex_) = false;
  std::atomic<bool> established_{false};
  std::atomic<bool> ending_{false};

  // The audio lock: held while an audio handler is called, so that a detached handler is
  // never called again.
  Mutex audioMutex_;
  bool audioClosed_ GUARDED_BY(audioMutex_) = false;
  std::map<AudioHandlerLink, AudioHandler*> handlers_ GUARDED_BY(audioMutex_);
  AudioHandlerLink nextLink_ GUARDED_BY(audioMutex_) = 1;

  std::jthread receiveThread_;
};

}  // namespace parlotta::voice
