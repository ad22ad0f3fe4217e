#pragma once
// Which way the client's outgoing voice goes. It starts on the TLS tunnel (UDPTunnel
// messages), moves to UDP once the server answers a UDP ping, falls back to the tunnel when no
// datagram has decrypted for the silence bound, and returns to UDP when a ping is answered
// again. No I/O and no clock of its own: the caller says when things happen, and gets the log
// line of each change of path.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace parlotta::voice {

class UdpPath {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::seconds silenceBound{5};

  // A datagram decrypted; `pingReply` when it answers one of our pings. The log line when
  // voice moves to UDP with it.
  std::optional<std::string> onDatagram(TimePoint now, bool pingReply);
  // The log line when voice falls back to the tunnel because no datagram decrypted for the
  // silence bound.
  std::optional<std::string> onTime(TimePoint now);
  // Voice cannot go over UDP for this cause; the log line when it did.
  std::optional<std::string> fallBack(std::string_view cause);

  bool udp() const { return udp_; }
  // When onTime may next fall back: the last datagram plus the bound; max on the tunnel.
  TimePoint deadline() const;

 private:
  bool udp_ = false;
  TimePoint lastDatagram_{};
};

}  // namespace parlotta::voice
