#pragma once
// The session's encrypted datagram channel: the UDP socket towards the server, the crypt state
// that the CryptSetup messages key, the UDP pings and their round trips, the datagrams of no
// use (counted, not logged) and the choice of path for outgoing voice (UDP while the server
// answers, else the TLS tunnel).
//
// Threads: the receive loop keys it, reads its datagrams and runs its pings; any thread sends
// voice on it (the capture worker does). Each entry of the receive loop's side checks that it
// runs on the channel's one reader thread; the crypt state and the path, which the senders
// use too, are under the channel's lock.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/burst_log.h"
#include "common/mutex.h"
#include "common/thread_role.h"
#include "voice/crypt_state.h"
#include "voice/udp_path.h"
#include "voice/udp_socket.h"

namespace parlotta::voice {

using TimePoint = std::chrono::steady_clock::time_point;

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

// What the channel tells the server in the session's Ping message.
struct DatagramReport {
  CryptCounters counters;
  PingFigures pings;
};

// What a CryptSetup or a datagram asks of the client.
struct ChannelEffects {
  std::vector<std::string> logLines;  // a change of the voice path
  std::string writes;                 // whole messages to write (CryptSetup answers, resyncs)
};

// One datagram read from the server.
struct DatagramIn {
  ChannelEffects effects;
  // It decrypted: it comes from the server as surely as a TLS record does.
  bool heard = false;
  // The voice packet it carries, in the channel until its next read.
  std::optional<std::span<const std::uint8_t>> voice;
};

// What falls due on the channel by a given time.
struct ChannelDue {
  std::vector<std::string> logLines;   // the fall back to the tunnel
  std::vector<std::uint8_t> datagram;  // the UDP ping, encrypted, when due
  TimePoint next = TimePoint::max();   // when to look again, at the latest
};

class DatagramChannel {
 public:
  // Without a socket the channel carries nothing, and voice stays on the tunnel.
  explicit DatagramChannel(std::optional<UdpSocket> socket = std::nullopt);

  // The socket to wait on beside the TLS connection; -1 without one.
  int fd() const { return socket_ ? socket_->fd() : -1; }

  // ---- the receive loop ----

  // Applies a CryptSetup message: the answer it asks for, or the fall back to the tunnel for
  // the rest of the session when it cannot be used.
  ChannelEffects applyCryptSetup(const CryptSetupFields& fields, TimePoint now) EXCLUDES(mutex_);
  // The next datagram waiting on the socket; none when none waits. They are read from the
  // socket in batches, several in one system call.
  std::optional<DatagramIn> receive(const Instant& now) EXCLUDES(mutex_);
  // Whether datagrams read from the socket wait to be taken (the socket no longer shows them).
  bool holdsUnread() const;
  // Takes one datagram as read: up to maxDatagramSize + 1 bytes, so that a longer one shows.
  DatagramIn take(std::span<const std::uint8_t> datagram, const Instant& now) EXCLUDES(mutex_);
  // The UDP ping once keyed (every udpPingPeriod) and the fall back to the tunnel.
  ChannelDue due(const Instant& now) EXCLUDES(mutex_);
  // Sends one datagram (the ping); one that does not go is lost like one the network drops.
  void send(std::span<const std::uint8_t> datagram);
  DatagramReport report() const EXCLUDES(mutex_);
  DatagramCounts counts() const;
  // The session is over: nothing more is sealed or taken. The log lines still to write (the
  // count of path changes not logged).
  std::vector<std::string> close() EXCLUDES(mutex_);

  // ---- any thread ----

  // Seals one voice packet into a datagram while voice goes over UDP; false while it goes
  // over the tunnel.
  bool seal(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& datagram)
      EXCLUDES(mutex_);
  // Seals and sends one voice packet; false when it must go through the tunnel instead.
  bool sendVoice(std::span<const std::uint8_t> packet) EXCLUDES(mutex_);
  bool voiceOverUdp() const EXCLUDES(mutex_);

 private:
  bool sealLocked(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& datagram)
      REQUIRES(mutex_);
  void takePingReply(std::span<const std::uint8_t> plain, std::uint64_t unixNanoseconds)
      REQUIRES(reader_);

  std::optional<UdpSocket> socket_;
  ThreadRole reader_{"datagram channel reader"};

  mutable Mutex mutex_;
  CryptState crypt_ GUARDED_BY(mutex_);
  UdpPath path_ GUARDED_BY(mutex_);
  // A path that flaps (a network that drops UDP now and then) changes every few seconds at
  // most: its changes are logged in bursts of ten, a burst ending after ten quiet minutes.
  BurstLog pathLog_ GUARDED_BY(mutex_){
      [](std::uint64_t count) {
        return fmt::format("voice: and {} more changes of the voice path, not logged", count);
      },
      BurstLimits{.linesPerBurst = 10,
                  .quiet = std::chrono::minutes(10),
                  .countEvery = std::chrono::minutes(10)}};
  // Adds a change's line when its burst admits it.
  void notePathChange(std::optional<std::string> line, TimePoint now,
                      std::vector<std::string>& lines) REQUIRES(mutex_);
  // UDP is over for the session: a CryptSetup could not be used, or the session ended.
  bool closed_ GUARDED_BY(mutex_) = false;
  std::vector<std::uint8_t> sealed_ GUARDED_BY(mutex_);  // the voice sender's datagram

  TimePoint nextPing_ GUARDED_BY(reader_) = TimePoint::max();
  PingFigures pings_ GUARDED_BY(reader_);
  DatagramCounts counts_ GUARDED_BY(reader_);
  // Datagrams as read, a batch at a time: slot i holds lengths_[i] bytes; batchNext_ is the
  // next to take.
  static constexpr std::size_t kBatchSlots = 32;
  static constexpr std::size_t kSlotSize = maxDatagramSize + 1;
  std::vector<std::uint8_t> batch_ GUARDED_BY(reader_);
  std::vector<std::size_t> lengths_ GUARDED_BY(reader_);
  std::size_t batchCount_ GUARDED_BY(reader_) = 0;
  std::size_t batchNext_ GUARDED_BY(reader_) = 0;
  std::vector<std::uint8_t> plain_ GUARDED_BY(reader_);  // its plaintext
};

}  // namespace parlotta::voice
