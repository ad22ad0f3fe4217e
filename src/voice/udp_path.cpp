/*
 * Keeps one flag for the path of outgoing voice and the time of the last datagram; a call that
 * flips the flag returns its log line, the others return nothing.
 */
#include "voice/udp_path.h"

#include <fmt/format.h>

namespace parlotta::voice {

std::optional<std::string> UdpPath::onDatagram(TimePoint now, bool pingReply) {
  lastDatagram_ = now;
  if (udp_ || !pingReply) return std::nullopt;
  udp_ = true;
  return "voice over UDP";
}

std::optional<std::string> UdpPath::onTime(TimePoint now) {
  if (!udp_ || now < deadline()) return std::nullopt;
  return fallBack(fmt::format("no UDP reply for {} s", silenceBound.count()));
}

std::optional<std::string> UdpPath::fallBack(std::string_view cause) {
  if (!udp_) return std::nullopt;
  udp_ = false;
  return fmt::format("voice over the TLS tunnel: {}", cause);
}

UdpPath::TimePoint UdpPath::deadline() const {
  // A datagram at 10 s gives 15 s, and onTime falls back from that very instant.
  return udp_ ? lastDatagram_ + silenceBound : TimePoint::max();
}

}  // namespace parlotta::voice
