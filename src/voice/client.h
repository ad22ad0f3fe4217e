#pragma once
// Our Mumble client: one session with a Murmur server over TLS, voice carried in encrypted
// datagrams over UDP while the server answers them, else on the same connection (UDPTunnel).
// One receive thread reads the connection and the datagram socket and drives the protocol
// core with what it reads: it carries out each message's effects (the session's events one at
// a time, every remote user's voice packets to the audio handlers), runs the handlers' timers
// and writes the pings. Outgoing voice is encoded and written by the audio stream's own worker
// through a VoiceSender.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "voice/audio_transport.h"
#include "voice/dial_address.h"
#include "voice/framing.h"
#include "voice/model.h"
#include "voice/outgoing_voice.h"
#include "voice/protocol_core.h"
#include "voice/tls_connection.h"
#include "voice/udp_socket.h"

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
// only once the session is established; the end comes only for an established session.
class SessionListener {
 public:
  virtual ~SessionListener() = default;
  virtual void onSessionEstablished(const std::shared_ptr<Client>& client) = 0;
  virtual void onUserChange(const std::shared_ptr<Client>& client) = 0;
  virtual void onChannelChange(const std::shared_ptr<Client>& client) = 0;
  virtual void onSessionEnd(const std::shared_ptr<Client>& client, const std::string& reason) = 0;
};

struct ClientConfig {
  std::string userName;
  std::string password;
  std::chrono::milliseconds audioInterval{10};
  std::vector<std::shared_ptr<SessionListener>> listeners;
  // Voice over encrypted UDP next to the TLS tunnel. Off, every packet goes through the tunnel.
  bool voiceOverUdp = true;
};

struct DialSettings {
  std::chrono::milliseconds timeout{10'000};  // bounds the whole dial, up to ServerSync
  std::string sourceAddress;                  // local address to dial from, when not empty
  std::chrono::milliseconds writeBound{voice::writeBound};  // a write without progress ends it
};

class Client final : public AudioTransport,
                     private VoiceWire,
                     public std::enable_shared_from_this<Client> {
 public:
  // Connects, signs in and returns once the server has synchronised the session (after the
  // session-established event has run). The error is the server's refusal, the
  // synchronisation time-out or the network's failure. Whether the session is established is
  // decided once, when ServerSync arrives before the time-out: a session that synchronises
  // in time is returned even when its established event runs past the time-out, and one that
  // synchronises too late is never established.
  static Result<std::shared_ptr<Client>> dial(const DialAddress& server, ClientConfig config,
                                              const TlsContext& tls, const DialSettings& settings,
                                              std::stop_token stop = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the function on the model under the model lock; copy what is needed out of it.
  template <class F>
  auto withModel(F&& read) const {
    return core_.withModel(std::forward<F>(read));
  }

  // Raw writes; callers may ignore the result.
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
  AudioHandlerLink attachAudioHandler(std::shared_ptr<AudioHandler> handler) override;
  void detachAudioHandler(AudioHandlerLink link) override;

 private:
  // waiting -> synchronised (ServerSync arrived in time; the established event runs) ->
  // established; or waiting -> failed (the session ended) or abandoned (the dial gave up).
  enum class DialState { waiting, synchronised, established, failed, abandoned };

  Client(std::unique_ptr<TlsConnection> connection, ClientConfig config);
  Status start();

  void receiveLoop();
  // Carries out the effects of every whole message received; the end's cause when the session
  // must end.
  std::optional<Error> handleMessages();
  // Hands the datagrams waiting on the UDP socket to the core and carries out their effects;
  // `received` tells whether any came.
  std::optional<Error> handleDatagrams(bool& received);
  // Handles the messages the TLS layer already holds, without waiting for more.
  std::optional<Error> drainConnection(std::span<std::uint8_t> buffer);
  void sendDatagram(std::span<const std::uint8_t> datagram);
  std::optional<Error> apply(Effects& effects);
  void onEstablished();
  void endSession(const std::string& cause);
  // ServerSync decides the dial unless it gave up already: false then, and the session is
  // never established.
  bool claimEstablishment();
  void finishEstablishment();

  // Runs the audio handlers' timers; returns the earliest instant they want to run again.
  TimePoint runAudioTimers(TimePoint now);
  // Whether an audio handler is attached (incoming voice is handed over only to one).
  bool hasAudioHandlers();
  // Calls every attached audio handler, under the audio lock.
  template <class Call>
  void forEachAudioHandler(Call&& call);

  // VoiceWire
  bool opusAnnounced() const override { return core_.opusAnnounced(); }
  void writeVoice(std::string_view packet) override;

  template <class Listener>
  void notify(Listener&& call);

  ClientConfig config_;  // its listeners move to listeners_
  std::unique_ptr<TlsConnection> connection_;
  // Requested by disconnect(): also ends a hand-over that waits for a slow audio worker.
  std::stop_source sessionStop_;
  std::shared_ptr<Client> self_;  // held by the receive thread for the life of the session
  std::vector<std::shared_ptr<SessionListener>> listeners_;  // receive thread only

  // Driven by the receive thread; it holds the model and its lock.
  ProtocolCore core_;
  // None when it could not be opened: voice stays on the tunnel.
  std::optional<UdpSocket> udp_;
  std::array<std::uint8_t, maxDatagramSize + 1> datagramIn_{};  // receive thread

  // The outgoing voice's buffers, one sender at a time.
  Mutex voiceOutMutex_;
  std::vector<std::uint8_t> sealed_ GUARDED_BY(voiceOutMutex_);
  std::string tunnelled_ GUARDED_BY(voiceOutMutex_);

  mutable std::mutex stateMutex_;  // guards the dial state, the error and the end
  std::condition_variable_any stateChanged_;
  DialState dialState_ = DialState::waiting;
  std::optional<Error> failure_;
  bool receiveDone_ = false;
  std::atomic<bool> established_{false};
  std::atomic<bool> ending_{false};

  // The audio lock: held while an audio handler is called, so that a detached handler is
  // never called again.
  Mutex audioMutex_;
  bool audioClosed_ GUARDED_BY(audioMutex_) = false;
  std::map<AudioHandlerLink, std::shared_ptr<AudioHandler>> handlers_ GUARDED_BY(audioMutex_);
  AudioHandlerLink nextLink_ GUARDED_BY(audioMutex_) = 1;

  std::jthread receiveThread_;
};

}  // namespace parlotta::voice
