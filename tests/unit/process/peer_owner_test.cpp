#include "process/peer_owner.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <string>

#include "common/socket.h"

namespace parlotta::process {
namespace {

// The endpoint of a numeric IPv4 or IPv6 address, as the helper gets it from a socket.
Endpoint at(const char* host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0) {
    ADD_FAILURE() << "not a numeric address: " << host;
    return {};
  }
  sockaddr_storage address{};
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  const auto endpoint = endpointOf(address);
  EXPECT_TRUE(endpoint.has_value()) << host;
  return endpoint.value_or(Endpoint{});
}

// The tables as a little-endian machine prints them. The helper listens on port 44130 (AC62);
// viewers connect from ports 50000 (C350) and up. Rows that are not sockets are skipped.
constexpr const char* ipv4Table =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    // The listener, and the helper's own end of the connection from 127.0.0.1:50000.
    "   0: 0100007F:AC62 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "289 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:AC62 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 "
    "4712 1 0000000000000000 20 4 30 10 -1\n"
    "garbage\n"
    "   2: 0100007F:C350 0100007F:AC62 01\n"
    "   3: 0100007F:C350 0100007F:AC62 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "4711 1 0000000000000000 20 4 30 10 -1\n"
    // The same port on another loopback address.
    "   4: 0200007F:C350 0100007F:AC62 01 00000000:00000000 00:00000000 00000000 65534        0 "
    "4713 1 0000000000000000 20 4 30 10 -1\n"
    // A socket its process has closed: the kernel shows uid 0 and inode 0.
    "   5: 0100007F:C351 0100007F:AC62 05 00000000:00000000 03:00000F8D 00000000     0        0 "
    "0 3 0000000000000000\n";

constexpr const char* ipv6Table =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:C350 00000000000000000000000001000000:AC62 01 "
    "00000000:00000000 00:00000000 00000000  1001        0 5000 1 0000000000000000 20 4 30 10 -1\n"
    // An IPv6 socket that reached an IPv4 address: both ends in mapped form.
    "   1: 0000000000000000FFFF00000100007F:C352 0000000000000000FFFF00000100007F:AC62 01 "
    "00000000:00000000 00:00000000 00000000  1002        0 5001 1 0000000000000000 20 4 30 10 -1\n";

TEST(PeerOwner, FindsTheRowWhoseLocalEndIsThePeer) {
  if constexpr (std::endian::native != std::endian::little)
    GTEST_SKIP() << "tables are little-endian";
  const struct {
    const char* label;
    const char* table;
    Endpoint peer;
    Endpoint own;
    std::optional<uid_t> owner;
  } cases[] = {
      {"IPv4 viewer, not the helper's own end", ipv4Table, at("127.0.0.1", 50000),
       at("127.0.0.1", 44130), 1000},
      {"IPv4 viewer seen through a dual-stack listener", ipv4Table, at("::ffff:127.0.0.1", 50000),
       at("::ffff:127.0.0.1", 44130), 1000},
      {"another loopback address, same port", ipv4Table, at("127.0.0.2", 50000),
       at("127.0.0.1", 44130), 65534},
      {"IPv6 viewer", ipv6Table, at("::1", 50000), at("::1", 44130), 1001},
      {"IPv6 socket on a mapped address", ipv6Table, at("127.0.0.1", 50002), at("127.0.0.1", 44130),
       1002},
      {"no row for the port", ipv4Table, at("127.0.0.1", 50009), at("127.0.0.1", 44130),
       std::nullopt},
      {"connected elsewhere", ipv4Table, at("127.0.0.1", 50000), at("127.0.0.1", 44131),
       std::nullopt},
      {"IPv6 peer in the IPv4 table", ipv4Table, at("::1", 50000), at("::1", 44130), std::nullopt},
      {"socket no process holds", ipv4Table, at("127.0.0.1", 50001), at("127.0.0.1", 44130),
       std::nullopt},
      {"empty table", "", at("127.0.0.1", 50000), at("127.0.0.1", 44130), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socketOwner(c.table, c.peer, c.own), c.owner) << c.label;
  }
}

TEST(PeerOwner, LoopbackAddresses) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"::ffff:127.0.0.2", true},
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::", false},
      {"::2", false},
      {"fe80::1", false},
      {"::127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopback(at(c.host, 1)), c.loopback) << c.host;
}

// Against the kernel's own tables: this process's loopback connection is served; once the viewer
// has closed its socket nobody holds it (the kernel then shows uid 0), so the check fails closed.
TEST(PeerOwner, RealLoopbackConnection) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto listener = listenTcp(std::string(host[0] == ':' ? "[::1]" : host) + ":0");
    if (!listener && host[0] == ':')
      GTEST_SKIP() << "no IPv6 loopback: " << listener.error().message();
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    Fd viewer(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(viewer.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    auto accepted = acceptConnection(*listener);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message();

    EXPECT_EQ(refusalOf(accepted->get()), std::nullopt);
    viewer.reset();
    EXPECT_EQ(refusalOf(accepted->get()), "its owner could not be determined");
  }
}

}  // namespace
}  // namespace parlotta::process
