#pragma once
// Who may drive the helper. A connection made from this host is served only when the socket at
// its other end belongs to the helper's own effective user; any local account could otherwise
// reach the microphone through it. Whether the peer is on this host, and who owns its socket,
// comes from the kernel's tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6): a local
// peer's socket is the row whose local end is the peer's address and port and whose remote end
// is ours, whatever address the peer chose to bind. The address a peer shows proves nothing.
//
// - A loopback listener (127.0.0.0/8, ::1, ::ffff:127.x) is reached only from this host, so
//   every peer is local: one whose socket is not in the tables, or whose owner cannot be read,
//   is refused (fail closed). So is any connection that arrived on a loopback address.
// - A listener on every address (":port") or on a host address serves a peer that is not in the
//   tables and does not show one of this host's addresses (getifaddrs) as a remote host. A peer
//   that is not in the tables but shows one of this host's addresses is refused: its owner
//   could not be determined.

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace parlotta::process {

// One end of a TCP connection. An IPv4 address is held in its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so that both socket families and both tables compare alike.
struct Endpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};

// The endpoint of an IPv4 or IPv6 socket address; nullopt for any other family.
std::optional<Endpoint> endpointOf(const sockaddr_storage& address);

// True for 127.0.0.0/8 and ::1, an IPv4 address also in its mapped form.
bool isLoopback(const Endpoint& endpoint);

// The uid of the socket whose local end is `local` and whose remote end is `remote`, looked up
// in the text of /proc/net/tcp or /proc/net/tcp6. Nullopt when no row matches, and for a row
// that no process holds any more (inode 0): the kernel shows such sockets with uid 0 whoever
// owned them.
std::optional<uid_t> socketOwner(std::string_view table, const Endpoint& local,
                                 const Endpoint& remote);

// Which kind of address the control socket listens on.
enum class ListenerScope {
  loopback,   // only this host can reach it
  reachable,  // every address, or one that other hosts can reach
};

// The scope of a listening socket, from the address it is bound to.
ListenerScope scopeOf(const sockaddr_storage& boundAddress);

// What the check reads of this host: the text of its socket tables (both, one after the other)
// and its own addresses, IPv4 in mapped form.
struct HostView {
  std::string_view tables;
  std::span<const std::array<std::uint8_t, 16>> addresses;
  uid_t helperUser = 0;
};

// Why a connection between `peer` and `own` must not be served ("it belongs to uid 65534, not
// to uid 1000", "its owner could not be determined"); nullopt when it may be served.
std::optional<std::string> refusalOf(ListenerScope scope, const Endpoint& peer, const Endpoint& own,
                                     const HostView& host);

// The same for an accepted connection, against this host's tables, addresses and effective
// user. A connection whose ends cannot be read is refused.
std::optional<std::string> refusalOf(int connection, ListenerScope scope);

}  // namespace parlotta::process
