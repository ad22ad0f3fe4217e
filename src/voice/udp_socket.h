#pragma once
// The client's datagram socket towards the voice server: bound to the local address of the TLS
// connection and connected to the server's address that the dial reached, so that the system
// delivers only the server's datagrams to it. It never blocks: the receive thread polls it
// beside the TLS connection.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "common/socket.h"

namespace parlotta::voice {

class UdpSocket {
 public:
  // A socket bound to `local` (its port chosen by the system) and connected to `server`.
  static Result<UdpSocket> open(const SocketAddress& local, const SocketAddress& server);

  int fd() const { return fd_.get(); }
  // Sends one datagram without waiting; the error when it did not go (a full buffer too).
  Status send(std::span<const std::uint8_t> datagram);
  // Reads the datagrams waiting, as many as there are slots, in one system call without
  // waiting: datagram i into storage's slot i (slotSize bytes each, cut to it), its length
  // into lengths[i]. Returns how many were read (0 when none waits). A failure reported for an
  // earlier datagram (the server's port was closed) is taken and passed over.
  std::size_t receiveMany(std::span<std::uint8_t> storage, std::size_t slotSize,
                          std::span<std::size_t> lengths);

 private:
  explicit UdpSocket(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace parlotta::voice
