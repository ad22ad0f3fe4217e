#include "voice/udp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <string>

namespace parlotta::voice {
namespace {

// A plain datagram socket on 127.0.0.1 and the port given, or one the system chose.
struct Endpoint {
  Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  SocketAddress address;
  explicit Endpoint(std::uint16_t port = 0) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = port;  // in network order already
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
    address.length = sizeof(address.storage);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address.storage), &address.length);
  }
  void sendTo(const SocketAddress& to, const std::string& bytes) {
    ASSERT_EQ(::sendto(fd.get(), bytes.data(), bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to.storage), to.length),
              static_cast<ssize_t>(bytes.size()));
  }
  std::string receive() {
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 2000) != 1) return "<nothing>";
    std::array<char, 2048> buffer{};
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    return n < 0 ? "<error>" : std::string(buffer.data(), static_cast<std::size_t>(n));
  }
};

SocketAddress localOf(const UdpSocket& socket) {
  SocketAddress address;
  address.length = sizeof(address.storage);
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address.storage), &address.length);
  return address;
}

std::optional<std::string> waitAndReceive(UdpSocket& socket) {
  pollfd ready{socket.fd(), POLLIN, 0};
  ::poll(&ready, 1, 500);
  std::array<std::uint8_t, 64> buffer{};
  std::array<std::size_t, 1> length{};
  if (socket.receiveMany(buffer, buffer.size(), length) == 0) return std::nullopt;
  return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length[0]));
}

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(UdpSocket, TalksOnlyWithTheServerAndCutsLongDatagrams) {
  Endpoint server;
  Endpoint stranger;
  Endpoint local;  // stands for the TLS connection's local end: its address, another port
  auto socket = UdpSocket::open(local.address, server.address);
  ASSERT_TRUE(socket) << socket.error().message();
  const SocketAddress own = localOf(*socket);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(own.storage).sin_addr.s_addr,
            htonl(INADDR_LOOPBACK));

  EXPECT_TRUE(socket->send(bytes("ping")));
  EXPECT_EQ(server.receive(), "ping");

  // A datagram from another address is never delivered; the server's is.
  stranger.sendTo(own, "forged");
  EXPECT_EQ(waitAndReceive(*socket), std::nullopt);
  server.sendTo(own, "echo");
  EXPECT_EQ(waitAndReceive(*socket), "echo");
  // One longer than the buffer comes cut to it, and nothing of it is left behind.
  server.sendTo(own, std::string(100, 'x'));
  EXPECT_EQ(waitAndReceive(*socket), std::string(64, 'x'));
  EXPECT_EQ(waitAndReceive(*socket), std::nullopt);

  // Several waiting come in one call, each in its slot, and no more than there are slots.
  for (const char* text : {"one", "two", "three"}) server.sendTo(own, text);
  std::array<std::uint8_t, 3 * 8> slots{};
  std::array<std::size_t, 2> lengths{};
  ASSERT_EQ(socket->receiveMany(slots, 8, lengths), 2U);
  EXPECT_EQ(std::string(slots.begin(), slots.begin() + long(lengths[0])), "one");
  EXPECT_EQ(std::string(slots.begin() + 8, slots.begin() + 8 + long(lengths[1])), "two");
  EXPECT_EQ(waitAndReceive(*socket), "three");
}

TEST(UdpSocket, AClosedServerPortIsPassedOverAndTheSocketGoesOn) {
  SocketAddress gone;
  {
    Endpoint closed;
    gone = closed.address;
  }
  auto socket = UdpSocket::open({}, gone);
  ASSERT_TRUE(socket) << socket.error().message();
  // The first send draws the system's "port unreachable"; reading passes over it.
  socket->send(bytes("ping"));
  EXPECT_EQ(waitAndReceive(*socket), std::nullopt);
  // The server's port open again: both ways work.
  Endpoint back(reinterpret_cast<const sockaddr_in&>(gone.storage).sin_port);
  EXPECT_TRUE(socket->send(bytes("again")));
  EXPECT_EQ(back.receive(), "again");
  back.sendTo(localOf(*socket), "echo");
  EXPECT_EQ(waitAndReceive(*socket), "echo");
  EXPECT_FALSE(UdpSocket::open({}, SocketAddress{}));  // no server address at all
}

}  // namespace
}  // namespace parlotta::voice
