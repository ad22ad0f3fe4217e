/*
 * Moves voice and pings over UDP under one crypt state, while path_ decides whether voice may take
 * that way. The reader thread receives, applies CryptSetup and calls due(); other threads may seal
 * and send voice, so crypt_, path_, pathLog_ and closed_ are used under mutex_. Reader methods
 * write nothing to the TLS connection: they return frames and log lines for the caller to carry
 * out. Once closed_ is set, no method here clears it.
 */
#include "voice/datagram_channel.h"

#include <fmt/format.h>

#include <algorithm>

#include "mumble.pb.h"
#include "voice/framing.h"
#include "voice/varint.h"

namespace parlotta::voice {
namespace {

// The first byte of a UDP ping: type 1, target 0.
constexpr std::uint8_t udpPingHeader = 1 << 5;

// The top three bits hold the type and the target below is ignored, so 0x20 to 0x3F all pass.
bool isUdpPing(std::span<const std::uint8_t> plain) {
  return !plain.empty() && (plain[0] >> 5) == (udpPingHeader >> 5);
}

// An empty CryptSetup asks the server for a fresh nonce.
std::string resyncRequest() {
  return encodeFrame(static_cast<std::uint16_t>(MessageType::cryptSetup), "");
}

}  // namespace

void PingFigures::add(double roundTripMs) {
  ++count;
  // Running mean and variance of the round trips.
  const double delta = roundTripMs - averageMs;
  averageMs += delta / count;
  // Uses the distance to both the old and the new average. Round trips of 10 and 20 ms give
  // average 15 and variance (10 * 5 - 0) / 2 = 25.
  varianceMs += (delta * (roundTripMs - averageMs) - varianceMs) / count;
}

Instant Instant::now() {
  // Two clocks: the steady one for periods and deadlines, which clock changes must not disturb,
  // and the wall clock for ping stamps.
  const auto unix = std::chrono::system_clock::now().time_since_epoch();
  return Instant{std::chrono::steady_clock::now(),
                 static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::nanoseconds>(unix).count())};
}

DatagramChannel::DatagramChannel(std::optional<UdpSocket> socket)
    : socket_(std::move(socket)), batch_(kBatchSlots * kSlotSize), lengths_(kBatchSlots) {}

ChannelEffects DatagramChannel::applyCryptSetup(const CryptSetupFields& fields, TimePoint now) {
  RUN_ON(reader_);
  ChannelEffects effects;
  MutexLock lock(mutex_);
  if (closed_) return effects;
  // Read before apply(), so that just the step from keyless to keyed makes a ping due at once; a
  // later key leaves the schedule alone.
  const bool keyed = crypt_.keyed();
  auto answer = crypt_.apply(fields, now);
  if (!answer) {
    // Ends UDP for the session: sealing and receiving stop at closed_ from now on.
    closed_ = true;
    const std::string cause =
        fmt::format("the server's CryptSetup is unusable ({})", answer.error().message());
    if (auto line = path_.fallBack(cause)) {
      notePathChange(std::move(line), now, effects.logLines);
    } else {
      effects.logLines.push_back(fmt::format("voice: {}; voice stays on the TLS tunnel", cause));
    }
    return effects;
  }
  if (*answer) {
    MumbleProto::CryptSetup reply;
    // The outer dereference opens the Result, the inner one the optional answer; apply() sets
    // clientNonce in each answer it returns.
    reply.set_client_nonce(*(*answer)->clientNonce);
    effects.writes +=
        encodeFrame(static_cast<std::uint16_t>(MessageType::cryptSetup), reply.SerializeAsString());
  }
  // The first key starts the pings.
  if (!keyed && crypt_.keyed()) nextPing_ = now;
  return effects;
}

std::optional<DatagramIn> DatagramChannel::receive(const Instant& now) {
  RUN_ON(reader_);
  if (!socket_) return std::nullopt;
  // The socket is read again only when the whole batch has been handed out, one datagram per call.
  if (batchNext_ == batchCount_) {
    batchNext_ = 0;
    batchCount_ = socket_->receiveMany(batch_, kSlotSize, lengths_);
    if (batchCount_ == 0) return std::nullopt;
  }
  const std::size_t slot = batchNext_++;
  return take(std::span(batch_).subspan(slot * kSlotSize, lengths_[slot]), now);
}

bool DatagramChannel::holdsUnread() const {
  RUN_ON(reader_);
  // These datagrams have left the socket, so a caller that waited for the socket to become
  // readable would leave them lying.
  return batchNext_ < batchCount_;
}

DatagramIn DatagramChannel::take(std::span<const std::uint8_t> datagram, const Instant& now) {
  RUN_ON(reader_);
  DatagramIn in;
  if (datagram.size() > maxDatagramSize) {
    ++counts_.oversized;
    return in;
  }
  bool pingReply = false;
  {
    MutexLock lock(mutex_);
    if (closed_) return in;
    // A failed datagram leaves `heard` false and does not reach path_, so garbage cannot make UDP
    // look alive.
    if (crypt_.decrypt(datagram, plain_, now.steady) != DecryptOutcome::accepted) {
      ++counts_.undecryptable;
      // As Mumble clients do: when datagrams keep failing, ask the server for a fresh nonce.
      if (crypt_.shouldRequestResync(now.steady)) in.effects.writes += resyncRequest();
      return in;
    }
    pingReply = isUdpPing(plain_);
    in.heard = true;
    notePathChange(path_.onDatagram(now.steady, pingReply), now.steady, in.effects.logLines);
  }
  if (pingReply) {
    // Runs without the lock: plain_ and pings_ are the reader's own.
    takePingReply(plain_, now.unixNanoseconds);
  } else {
    // Points into plain_, which the next datagram overwrites; use the voice before calling
    // receive() again.
    in.voice = std::span<const std::uint8_t>(plain_);
  }
  return in;
}

void DatagramChannel::takePingReply(std::span<const std::uint8_t> plain,
                                    std::uint64_t unixNanoseconds) {
  const auto stamp = readVarint(plain.subspan(1));
  if (!stamp || stamp->value < 0) return;
  const auto sent = static_cast<std::uint64_t>(stamp->value);
  // The wall clock may have been set back since the ping left; the unsigned difference would then
  // wrap to a huge round trip.
  if (sent > unixNanoseconds) return;
  pings_.add(static_cast<double>(unixNanoseconds - sent) / 1e6);
}

ChannelDue DatagramChannel::due(const Instant& now) {
  RUN_ON(reader_);
  ChannelDue due;
  MutexLock lock(mutex_);
  // Comes before the early return, so a path change is logged even without a key.
  notePathChange(path_.onTime(now.steady), now.steady, due.logLines);
  if (closed_ || !crypt_.keyed()) return due;
  if (now.steady >= nextPing_) {
    std::string ping(1, static_cast<char>(udpPingHeader));
    appendVarint(ping, static_cast<std::int64_t>(now.unixNanoseconds));
    // Does not ask path_.udp(), so pings go out while voice is on the tunnel and their replies can
    // show that UDP works. On failure the datagram is empty, which send() skips.
    crypt_.encrypt(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()),
                   due.datagram);
    // Counted from now, not from the missed instant, so a delayed loop sends one ping and no
    // burst.
    nextPing_ = now.steady + udpPingPeriod;
  }
  due.next = std::min(nextPing_, path_.deadline());
  return due;
}

void DatagramChannel::send(std::span<const std::uint8_t> datagram) {
  if (socket_ && !datagram.empty()) socket_->send(datagram);
}

DatagramReport DatagramChannel::report() const {
  RUN_ON(reader_);
  DatagramReport report;
  report.pings = pings_;
  // The counters share crypt_ with the sending threads; pings_ above needs no lock.
  MutexLock lock(mutex_);
  report.counters = crypt_.counters();
  return report;
}

DatagramCounts DatagramChannel::counts() const {
  RUN_ON(reader_);
  return counts_;
}

std::vector<std::string> DatagramChannel::close() {
  MutexLock lock(mutex_);
  // sendVoice() holds the same lock through its send, so no voice datagram leaves it after close()
  // returns.
  closed_ = true;
  std::vector<std::string> lines;
  pathLog_.flush(lines);
  return lines;
}

void DatagramChannel::notePathChange(std::optional<std::string> line, TimePoint now,
                                     std::vector<std::string>& lines) {
  if (!line) return;
  // Callers hold mutex_, because close() uses pathLog_ from any thread. A line that is not
  // admitted is not added.
  if (pathLog_.admit(now, lines)) lines.push_back(std::move(*line));
}

bool DatagramChannel::seal(std::span<const std::uint8_t> packet,
                           std::vector<std::uint8_t>& datagram) {
  MutexLock lock(mutex_);
  return sealLocked(packet, datagram);
}

bool DatagramChannel::sendVoice(std::span<const std::uint8_t> packet) {
  if (!socket_) return false;
  MutexLock lock(mutex_);
  // The lock spans the send: sealed_ is shared by all senders, and datagrams leave in nonce order.
  // False covers a failed send too, though its nonce is spent.
  return sealLocked(packet, sealed_) && socket_->send(sealed_).has_value();
}

bool DatagramChannel::sealLocked(std::span<const std::uint8_t> packet,
                                 std::vector<std::uint8_t>& datagram) {
  // Encryption comes last, so a packet refused here uses up no nonce, which the receiver would
  // count as lost.
  return !closed_ && path_.udp() && crypt_.encrypt(packet, datagram);
}

bool DatagramChannel::voiceOverUdp() const {
  MutexLock lock(mutex_);
  // Holds just for this instant; sendVoice() checks again under its own lock.
  return !closed_ && path_.udp();
}

}  // namespace parlotta::voice
