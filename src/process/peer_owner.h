#pragma once
// Who may drive the helper over loopback. A connection that arrives over a loopback address is
// served only when the socket at its other end belongs to the helper's own effective user; any
// local account could otherwise reach the microphone through it. The owner of that socket comes
// from the kernel's tables of TCP sockets, /proc/net/tcp and /proc/net/tcp6. Connections over
// other addresses reach the helper only when it was told to listen on them, and are served.

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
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

// Why an accepted connection must not be served ("it belongs to uid 65534, not to uid 1000",
// "its owner could not be determined"); nullopt when it may be served.
std::optional<std::string> refusalOf(int connection);

}  // namespace parlotta::process
