#pragma once
// TCP sockets for the control channel: listening on a host:port text, accepting, writing whole
// buffers without SIGPIPE and naming the peer.

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"

namespace parlotta {

// A socket address as the system gives it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The text of an errno value in lower case, the way error messages read ("connection reset
// by peer").
std::string errnoText(int error);

// Listens on "host:port"; an empty host (":44130") means every local address, and an IPv6
// host is written in brackets ("[::1]:44130"). Port 0 lets the system choose.
Result<Fd> listenTcp(std::string_view address);

// Waits for the next connection on a listening socket.
Result<Fd> acceptConnection(const Fd& listener);

// Writes every byte, retrying short writes; a peer that has gone gives an error, never SIGPIPE.
Status writeAll(int fd, std::string_view data);

// Reads what is there, waiting for at least one byte. 0 means the end of the stream.
Result<std::size_t> readSome(int fd, char* buffer, std::size_t size);

// The peer's address as host:port, an IPv6 host in brackets; "unknown" when it cannot be had.
std::string peerAddress(int fd);

}  // namespace parlotta
