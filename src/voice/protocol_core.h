#pragma once
// The voice client's handling of what the server sends over TLS, without any I/O: it cuts the
// received bytes into messages, keeps the model, places the remote users' voice (whichever
// way it came), keeps the TCP ping figures and the read bound, and says for each message what
// the client must do (the effects). The encrypted datagrams are the datagram channel's; a
// CryptSetup message is handed to it through the effects.
//
// Threads: one thread drives it (the client's receive loop); each of its entries checks that.
// Other threads read the model through withModel and claim comment requests, under the model
// lock, and ask whether the server announced Opus.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/burst_log.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_role.h"
#include "voice/audio_transport.h"
#include "voice/crypt_state.h"
#include "voice/datagram_channel.h"
#include "voice/framing.h"
#include "voice/model.h"
#include "voice/opus_codec.h"
#include "voice/speaker_places.h"

namespace parlotta::voice {

inline constexpr std::chrono::seconds pingPeriod{5};
inline constexpr std::chrono::seconds readBound{20};
enum class SessionEvent { none, established, userChange, channelChange };

// What one message from the server asks of the client, carried out in this order.
struct Effects {
  std::vector<std::string> logLines;
  // The voice of this user ends: the user left, or a new speaker took its place.
  std::optional<std::uint32_t> voiceEnded;
  // The id by which the viewer knows a user who had one changed: (session, new id).
  std::optional<std::pair<std::uint32_t, std::string>> identityChanged;
  // A voice packet for the audio handlers, as it came (the audio side orders, decodes and plays
  // it); it points into the core until its next call.
  std::optional<ReceivedVoice> voice;
  // A CryptSetup for the datagram channel.
  std::optional<CryptSetupFields> cryptSetup;
  // Change events come only once the session is established.
  SessionEvent event = SessionEvent::none;
  // The session ends: the server refused it, or what it sent cannot be read on.
  std::optional<Error> end;
};

// What falls due without a message from the server.
struct Due {
  std::vector<std::string> logLines;  // the count of a burst of bounded lines that ended
  std::string writes;                 // whole messages to write (the ping)
  TimePoint next;                     // when to look again, at the latest
  std::optional<Error> end;           // the server has been silent for the read bound
};

class ProtocolCore {
 public:
  // `start` is when the connection came up: the first ping is due then, and the read bound
  // counts from it.
  explicit ProtocolCore(TimePoint start);

  // Bytes as they came from the server.
  void receive(std::span<const std::uint8_t> bytes, TimePoint now);
  // The effects of the next whole message received; none while it is incomplete, and none
  // after the end. Voice is handed over only when asked to (when someone listens).
  std::optional<Effects> next(const Instant& now, bool deliverVoice);
  // A voice packet that came in a datagram: it takes the same way as a UDPTunnel message's.
  Effects receiveVoice(std::span<const std::uint8_t> packet, const Instant& now, bool deliverVoice);
  // A datagram from the server decrypted: the server is not silent.
  void heardFrom(TimePoint now);
  // The ping when it is due (at once, then every pingPeriod) with the datagram channel's
  // figures in it, and the end after readBound without a byte or a datagram that decrypts
  // from the server.
  Due due(const Instant& now, const DatagramReport& datagrams);
  // The session is over: the speakers' places go. Returns the lines still owed to the log
  // (the count of a burst of dropped voices that had not ended).
  std::vector<std::string> finish();

  // Any thread.
  bool opusAnnounced() const { return opusAnnounced_.load(); }

  // Runs the function on the model under the model lock; copy what is needed out of it.
  template <class F>
  auto withModel(F&& read) const EXCLUDES(modelMutex_) {
    MutexLock lock(modelMutex_);
    return read(static_cast<const Model&>(model_));
  }
  // True, once per user and hash, when a RequestBlob for the user's comment should be written;
  // false for users not in the model.
  bool claimCommentRequest(std::uint32_t session, const std::string& commentHash)
      EXCLUDES(modelMutex_);

 private:
  void handle(const Frame& frame, const Instant& now, bool deliverVoice, Effects& effects)
      REQUIRES(driver_);
  void handleReject(const std::string& payload, Effects& effects) REQUIRES(driver_);
  void handleServerSync(const std::string& payload, Effects& effects) REQUIRES(driver_);
  void handleChannelState(const std::string& payload, Effects& effects) REQUIRES(driver_);
  void handleChannelRemove(const std::string& payload, Effects& effects) REQUIRES(driver_);
  void handleUserState(const std::string& payload, Effects& effects) REQUIRES(driver_);
  void handleUserRemove(const std::string& payload, Effects& effects) REQUIRES(driver_);
  void handleCodecVersion(const std::string& payload, Effects& effects) REQUIRES(driver_);
  void handleVoice(std::string_view payload, TimePoint now, Effects& effects) REQUIRES(driver_);
  void handlePing(const std::string& payload, std::uint64_t unixNanoseconds, Effects& effects)
      REQUIRES(driver_);
  void handleCryptSetup(const std::string& payload, Effects& effects) REQUIRES(driver_);
  std::string pingMessage(std::uint64_t unixNanoseconds, const DatagramReport& datagrams) const
      REQUIRES(driver_);

  // Logged once per message type and session, so a server cannot fill the log.
  void noteUndecodable(MessageType type, std::string_view detail, Effects& effects)
      REQUIRES(driver_);
  void noteUserBound(Effects& effects) REQUIRES(driver_);
  void noteChannelBound(Effects& effects) REQUIRES(driver_);
  SessionEvent changeEvent(SessionEvent event) const REQUIRES(driver_) {
    return established_ ? event : SessionEvent::none;
  }

  ThreadRole driver_{"protocol core driver"};
  FrameReader reader_ GUARDED_BY(driver_);
  bool ended_ GUARDED_BY(driver_) = false;
  bool established_ GUARDED_BY(driver_) = false;
  std::atomic<bool> opusAnnounced_{false};
  TimePoint lastData_ GUARDED_BY(driver_);
  TimePoint nextPing_ GUARDED_BY(driver_);

  mutable Mutex modelMutex_;  // the model lock
  Model model_ GUARDED_BY(modelMutex_);
  // Session -> the comment hash a RequestBlob was written for.
  std::map<std::uint32_t, std::string> requestedComments_ GUARDED_BY(modelMutex_);

  // The id of every user in the model, so that a voice packet never takes the model lock.
  std::map<std::uint32_t, std::string> voiceIds_ GUARDED_BY(driver_);
  SpeakerPlaces speakers_ GUARDED_BY(driver_);
  // The last voice packet, which effects.voice points into.
  std::string voicePacket_ GUARDED_BY(driver_);
  // Users whose dropped voice was noted; the lines themselves are bounded per burst, since a
  // server that churns users could otherwise bring a new one each time.
  std::set<std::uint32_t> voiceDropped_ GUARDED_BY(driver_);
  BurstLog voiceDroppedLog_ GUARDED_BY(driver_);
  std::set<std::uint16_t> undecodableLogged_ GUARDED_BY(driver_);
  bool userBoundLogged_ GUARDED_BY(driver_) = false;
  bool channelBoundLogged_ GUARDED_BY(driver_) = false;

  PingFigures tcpPings_ GUARDED_BY(driver_);
};

}  // namespace parlotta::voice
