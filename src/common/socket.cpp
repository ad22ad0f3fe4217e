/*
 * Blocking TCP helpers that report failures as Error values with the system's error text.
 * Listening splits the address, resolves it and tries each result until one binds and listens; an
 * empty host means every local address, with IPv4 as the fallback. The accept, send and receive
 * helpers retry calls that a signal interrupted, so callers see only real failures, and work on
 * descriptors the caller keeps owning.
 */
#include "common/socket.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace parlotta {

// Lowers the first letter because the text usually follows a prefix such as "bind: ".
std::string errnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// An IPv6 host needs brackets, since otherwise its own colons could not be told from the one
// before the port. ":80" gives an empty host and port "80"; an empty port passes here and is
// refused by listenTcp.
Result<HostPort> splitHostPort(std::string_view address) {
  const auto missingPort = [&] {
    return Error(fmt::format("address {}: missing port in address", address));
  };
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos)
      return Error(fmt::format("address {}: missing ']' in address", address));
    // The bounds check comes first, as the closing bracket may be the last character.
    if (close + 1 >= address.size() || address[close + 1] != ':') return missingPort();
    return HostPort{std::string(address.substr(1, close - 1)),
                    std::string(address.substr(close + 2))};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return missingPort();
  const std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) {
    return Error(fmt::format("address {}: too many colons in address", address));
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

Result<Fd> bindAndListen(const sockaddr* address, socklen_t length, bool dualStack) {
  Fd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error("socket: " + errnoText(errno));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Must be set before bind; with it off, the IPv6 socket also accepts IPv4 connections.
  if (dualStack) {
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // The error text is built from errno before `fd` goes out of scope and closes the socket, which
  // could change errno.
  if (::bind(fd.get(), address, length) != 0) return Error("bind: " + errnoText(errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return Error("listen: " + errnoText(errno));
  return fd;
}

}  // namespace

Result<Fd> listenTcp(std::string_view address) {
  auto parts = splitHostPort(address);
  if (!parts) return parts.error();
  const std::string& port = parts->port;
  if (port.empty()) return Error(fmt::format("address {}: missing port in address", address));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  const bool anyHost = parts->host.empty();
  if (anyHost) hints.ai_family = AF_INET6;  // dual stack: every IPv6 and IPv4 address
  addrinfo* found = nullptr;
  const int rc =
      ::getaddrinfo(anyHost ? nullptr : parts->host.c_str(), port.c_str(), &hints, &found);
  // The retry names a host, so `anyHost` is false the second time and the recursion ends there.
  if (rc != 0 && anyHost) return listenTcp(fmt::format("0.0.0.0:{}", port));
  if (rc == EAI_SERVICE) return Error(fmt::format("lookup port {}: unknown port", port));
  if (rc != 0) return Error(fmt::format("lookup {}: {}", parts->host, gai_strerror(rc)));
  Result<Fd> result = Error("no address to listen on");
  // The first address that works wins; if none does, the error of the last attempt is returned.
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    result =
        bindAndListen(entry->ai_addr, entry->ai_addrlen, anyHost && entry->ai_family == AF_INET6);
    if (result) break;
  }
  ::freeaddrinfo(found);
  // The test relies on the "socket:" prefix that bindAndListen gives a failed socket call. A bind
  // failure, such as a port in use, is returned without trying IPv4.
  if (!result && anyHost && result.error().message().rfind("socket:", 0) == 0) {
    return listenTcp(fmt::format("0.0.0.0:{}", port));  // no IPv6 on this machine
  }
  return result;
}

Result<Fd> acceptConnection(const Fd& listener) {
  for (;;) {
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR) continue;
    return Error(errnoText(errno));
  }
}

// One send may take only part of the data, so the rest is sent until none is left. After an error,
// some of it may already have gone out.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed connection an EPIPE error instead of a SIGPIPE, which by default
    // would end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write: " + errnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> readSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    // Zero is a success: for a nonzero `size` it means that the peer has ended its stream.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return Error("read: " + errnoText(errno));
  }
}

std::string peerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "unknown";
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(v4->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    // A dual-stack listener sees IPv4 peers as mapped IPv6 addresses; the last four of the 16
    // bytes, from index 12, hold the IPv4 address, so it is printed without brackets.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
      return fmt::format("{}:{}", text, ntohs(v6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
  }
  return "unknown";
}

}  // namespace parlotta
