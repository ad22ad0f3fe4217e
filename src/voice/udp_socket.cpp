/*
 * Opens a connected, non-blocking UDP socket, sends single datagrams through it and drains waiting
 * ones in batches. Opening fails as a whole: an error at any step returns early, and the local Fd
 * goes out of scope with it. Sending reports its errors to the caller, while receiving turns them
 * into a retry or a count of 0.
 */
#include "voice/udp_socket.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace parlotta::voice {
namespace {

// The address with its port cleared, for the system to choose one.
SocketAddress anyPort(SocketAddress address) {
  auto& storage = address.storage;
  if (storage.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(storage).sin_port = 0;
  if (storage.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(storage).sin6_port = 0;
  return address;
}

const sockaddr* asSockaddr(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr*>(&address.storage);
}

}  // namespace

Result<UdpSocket> UdpSocket::open(const SocketAddress& local, const SocketAddress& server) {
  if (server.length == 0) return Error("udp socket: the server's address is unknown");
  Fd fd(::socket(server.storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error(fmt::format("udp socket: {}", errnoText(errno)));
  // A zero length means no local address was given; the bind is then skipped and connect lets the
  // system pick the address too.
  if (local.length != 0) {
    const SocketAddress bound = anyPort(local);
    if (::bind(fd.get(), asSockaddr(bound), bound.length) != 0) {
      return Error(fmt::format("udp socket: bind: {}", errnoText(errno)));
    }
  }
  if (::connect(fd.get(), asSockaddr(server), server.length) != 0) {
    return Error(fmt::format("udp socket: connect: {}", errnoText(errno)));
  }
  return UdpSocket(std::move(fd));
}

Status UdpSocket::send(std::span<const std::uint8_t> datagram) {
  for (;;) {
    const ssize_t sent = ::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (sent >= 0) return {};
    // Only an interrupted call is repeated. A full buffer makes the non-blocking send fail with
    // EAGAIN, which goes back as an error, so the caller is not held up.
    if (errno != EINTR) return Error(fmt::format("udp send: {}", errnoText(errno)));
  }
}

std::size_t UdpSocket::receiveMany(std::span<std::uint8_t> storage, std::size_t slotSize,
                                   std::span<std::size_t> lengths) {
  constexpr std::size_t kMostAtOnce = 64;
  std::array<mmsghdr, kMostAtOnce> messages{};
  std::array<iovec, kMostAtOnce> vectors{};
  // The smallest limit wins: 10 lengths and 4096 bytes of storage in slots of 1024 give min(64,
  // 10, 4) = 4. A slotSize of 0 gives no slots instead of a division by zero.
  const std::size_t slots =
      std::min({kMostAtOnce, lengths.size(), slotSize == 0 ? 0 : storage.size() / slotSize});
  if (slots == 0) return 0;
  for (std::size_t i = 0; i < slots; ++i) {
    vectors[i] = {storage.data() + i * slotSize, slotSize};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int got =
        ::recvmmsg(fd_.get(), messages.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    if (got >= 0) {
      // Without MSG_TRUNC in the flags, msg_len counts the bytes copied, so a cut datagram reports
      // slotSize and not its full size.
      for (int i = 0; i < got; ++i) lengths[static_cast<std::size_t>(i)] = messages[i].msg_len;
      return static_cast<std::size_t>(got);
    }
    // EAGAIN: nothing waits. Anything else (ECONNREFUSED after an unreachable port) was about
    // an earlier datagram and is gone now; what is waiting is read on the next call.
    if (errno == EINTR || errno == ECONNREFUSED) continue;
    return 0;
  }
}

}  // namespace parlotta::voice
