#pragma once
// The voice client's handling of what the server sends, without any I/O: it cuts the received
// bytes into messages, keeps the model, places the remote users' voice, keeps the ping
// figures and the read bound, and says for each message what the client must do (the
// effects). It also keeps the UDP side: the crypt state of the CryptSetup messages, the
// encrypted UDP pings, the datagrams received and which path outgoing voice takes. One thread
// drives it (the client's receive thread); other threads read the model through withModel,
// under the model lock, and seal their voice packets through sealVoice, under the UDP lock.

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

#include "common/error.h"
#include "common/mutex.h"
#include "voice/audio_transport.h"
#include "voice/crypt_state.h"
#include "voice/framing.h"
#include "voice/model.h"
#include "voice/opus_codec.h"
#include "voice/speaker_places.h"
#include "voice/udp_path.h"

namespace parlotta::voice {

inline constexpr std::chrono::seconds pingPeriod{5};
inline constexpr std::chrono::seconds readBound{20};
inline constexpr std::chrono::seconds udpPingPeriod{1};
// The longest datagram a Mumble peer sends; a longer one is not read.
inline constexpr std::size_t maxDatagramSize = 1024;

// Datagrams from the server that were of no use, counted rather than logged.
struct DatagramCounts {
  std::uint32_t oversized = 0;
  std::uint32_t undecryptable = 0;  // not keyed, replayed, out of the window or failing the tag
};

// The running mean and variance of round trips, in milliseconds, as the Ping reports them.
struct PingFigures {
  std::uint32_t count = 0;
  double averageMs = 0;
  double varianceMs = 0;
  void add(double roundTripMs);
};

// One moment on both clocks: the steady one times the session, the Unix one stamps the pings.
struct Instant {
  TimePoint steady;
  std::uint64_t unixNanoseconds = 0;
  static Instant now();
};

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
  // Whole messages to write to the server (the answers and requests of CryptSetup).
  std::string writes;
  // Change events come only once the session is established.
  SessionEvent event = SessionEvent::none;
  // The session ends: the server refused it, or what it sent cannot be read on.
  std::optional<Error> end;
};

// What falls due without a message from the server.
struct Due {
  std::vector<std::string> logLines;   // a change of the voice path
  std::string writes;                  // whole messages to write (the ping)
  std::vector<std::uint8_t> datagram;  // the UDP ping, encrypted, when due
  TimePoint next;                      // when to look again, at the latest
  std::optional<Error> end;            // the server has been silent for the read bound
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
  // One datagram from the server's address, as read: up to maxDatagramSize + 1 bytes, so
  // that a longer one shows. Its voice takes the same way as a UDPTunnel message's.
  Effects receiveDatagram(std::span<const std::uint8_t> datagram, const Instant& now,
                          bool deliverVoice);
  // The ping when it is due (at once, then every pingPeriod), the UDP ping once keyed (every
  // udpPingPeriod), the fall back to the tunnel, and the end after readBound without a byte
  // or a datagram that decrypts from the server.
  Due due(const Instant& now);
  // The session is over: the speakers' places go, and no voice is sealed for UDP any more.
  void finish() EXCLUDES(udpMutex_);

  // Any thread.
  bool opusAnnounced() const { return opusAnnounced_.load(); }
  // Any thread: encrypts one voice packet into a datagram while voice goes over UDP; false
  // while it goes over the tunnel.
  bool sealVoice(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& datagram)
      EXCLUDES(udpMutex_);
  bool voiceOverUdp() const EXCLUDES(udpMutex_);
  const DatagramCounts& datagramCounts() const { return datagramCounts_; }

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
  void handle(const Frame& frame, const Instant& now, bool deliverVoice, Effects& effects);
  void handleReject(const std::string& payload, Effects& effects);
  void handleServerSync(const std::string& payload, Effects& effects);
  void handleChannelState(const std::string& payload, Effects& effects);
  void handleChannelRemove(const std::string& payload, Effects& effects);
  void handleUserState(const std::string& payload, Effects& effects);
  void handleUserRemove(const std::string& payload, Effects& effects);
  void handleCodecVersion(const std::string& payload, Effects& effects);
  void handleVoice(std::string_view payload, TimePoint now, Effects& effects);
  void handlePing(const std::string& payload, std::uint64_t unixNanoseconds, Effects& effects);
  void handleCryptSetup(const std::string& payload, TimePoint now, Effects& effects)
      EXCLUDES(udpMutex_);
  void handleUdpPingReply(std::span<const std::uint8_t> plain, std::uint64_t unixNanoseconds);
  std::string pingMessage(std::uint64_t unixNanoseconds) const EXCLUDES(udpMutex_);
  void dueUdp(const Instant& now, Due& due) EXCLUDES(udpMutex_);

  // Logged once per message type and session, so a server cannot fill the log.
  void noteUndecodable(MessageType type, std::string_view detail, Effects& effects);
  void noteUserBound(Effects& effects);
  void noteChannelBound(Effects& effects);
  SessionEvent changeEvent(SessionEvent event) const {
    return established_ ? event : SessionEvent::none;
  }

  FrameReader reader_;
  bool ended_ = false;
  bool established_ = false;
  std::atomic<bool> opusAnnounced_{false};
  TimePoint lastData_;
  TimePoint nextPing_;

  mutable Mutex modelMutex_;  // the model lock
  Model model_ GUARDED_BY(modelMutex_);
  // Session -> the comment hash a RequestBlob was written for.
  std::map<std::uint32_t, std::string> requestedComments_ GUARDED_BY(modelMutex_);

  // The id of every user in the model, so that a voice packet never takes the model lock.
  std::map<std::uint32_t, std::string> voiceIds_;
  SpeakerPlaces speakers_;
  std::string voicePacket_;               // the last voice packet, which effects.voice points into
  std::set<std::uint32_t> voiceDropped_;  // users whose dropped voice was logged
  std::set<std::uint16_t> undecodableLogged_;
  bool userBoundLogged_ = false;
  bool channelBoundLogged_ = false;

  PingFigures tcpPings_;

  // The UDP lock: the crypt state and the path, which the senders of voice use too.
  mutable Mutex udpMutex_;
  CryptState crypt_ GUARDED_BY(udpMutex_);
  UdpPath path_ GUARDED_BY(udpMutex_);
  // UDP is over for the session: a CryptSetup could not be used, or the session ended.
  bool udpClosed_ GUARDED_BY(udpMutex_) = false;
  TimePoint nextUdpPing_ = TimePoint::max();
  PingFigures udpPings_;
  DatagramCounts datagramCounts_;
  std::vector<std::uint8_t> plain_;  // a datagram's plaintext
};

}  // namespace parlotta::voice
