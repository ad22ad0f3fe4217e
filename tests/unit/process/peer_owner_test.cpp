/*
 * Checks how the owner of a TCP peer is read from the kernel's socket tables, and when a viewer is
 * refused because of that owner. Numeric addresses become Endpoints through at(), and table text,
 * either fixed or built by row(), takes the place of the kernel's. socketOwner, isLoopback,
 * refusalOf and scopeOf then run over lists of labelled cases. The last test uses a live loopback
 * connection of this process instead, so it depends on the machine's own tables and addresses.
 */
#include "process/peer_owner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "common/socket.h"

namespace parlotta::process {
namespace {

// The endpoint of a numeric IPv4 or IPv6 address, as the helper gets it from a socket.
Endpoint at(const char* host, std::uint16_t port) {
  addrinfo hints{};
  // The numeric flags keep the resolver away from name and service lookups, so a mistyped address
  // fails here at once instead of asking a name server.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  // Without a socket type getaddrinfo returns one entry per type for the same address; the first
  // entry is the one read below.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0) {
    // ADD_FAILURE marks the test as failed but lets it run on. The ASSERT macros return without a
    // value, so they cannot be used in a function that returns an Endpoint.
    ADD_FAILURE() << "not a numeric address: " << host;
    return {};
  }
  // The address is copied out before the list is freed, since ai_addr points into that list.
  // sockaddr_storage has room for either family.
  sockaddr_storage address{};
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  // An IPv4 address is expected back in its mapped form, ::ffff:a.b.c.d, within 16 bytes. row()
  // depends on this when it looks at byte 10 and prints the last four bytes.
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

// An address is four 32-bit words, each printed as a little-endian number. The last word of ::1
// holds the bytes 00 00 00 01 and so reads 01000000; the third word of a mapped address holds 00
// 00 FF FF and reads FFFF0000. Ports are printed as plain numbers: C352 is 50002.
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
    // The helper's end of the same connection. It has to match too: with port 44131 instead of
    // 44130 the row for port 50000 is no answer.
    Endpoint own;
    // Empty when no owner can be named. That includes the row for port 50001, whose inode is 0:
    // taking its uid 0 at face value would credit the closed socket to root.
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

// A table row as the kernel prints it on a little-endian machine: every 32-bit word of the
// address in the machine's byte order, IPv4 alone in /proc/net/tcp's short form.
std::string row(const Endpoint& local, const Endpoint& remote, uid_t uid) {
  const auto text = [](const Endpoint& endpoint) {
    // Tells mapped IPv4 from the IPv6 addresses used in these tests: ::1 has 0 in byte 10 and
    // fd00::2 has fd in byte 0. It is not a full test for the mapped prefix.
    const bool ipv4 = endpoint.address[10] == 0xff && endpoint.address[0] == 0;
    std::string hex;
    // IPv4 starts at the last word and gives 8 digits; IPv6 prints four words and gives 32.
    for (std::size_t word = ipv4 ? 3 : 0; word < 4; ++word) {
      std::uint32_t value = 0;
      // Copying the bytes keeps the machine's order, which is what the kernel prints: 7F 00 00 01
      // becomes 0x0100007F on a little-endian machine.
      std::memcpy(&value, endpoint.address.data() + word * 4, 4);
      hex += fmt::format("{:08X}", value);
    }
    return fmt::format("{}:{:04X}", hex, endpoint.port);
  };
  // State 01 is an established connection. The inode comes from the port, 7006 for port 50006, and
  // is at least 7000, so no row looks like a socket that its process has closed.
  return fmt::format("   0: {} {} 01 00000000:00000000 00:00000000 00000000 {:5}        0 {} 1\n",
                     text(local), text(remote), uid, 7000 + local.port % 1000);
}

// The rule through every kind of peer. The helper (uid 1000) listens on port 44130 of a host
// whose addresses are 127.0.0.1, ::1, 192.0.2.2 and fd00::2; 198.51.100.7 is another host.
TEST(PeerOwner, WhoIsServed) {
  if constexpr (std::endian::native != std::endian::little)
    GTEST_SKIP() << "tables are little-endian";
  constexpr uid_t helperUser = 1000;
  constexpr uid_t otherUser = 65534;
  const Endpoint loopback4 = at("127.0.0.1", 44130);
  const Endpoint loopback6 = at("::1", 44130);
  const Endpoint hostsOwn4 = at("192.0.2.2", 44130);
  // Short IPv4 rows and long IPv6 rows stand together in one text, without a heading line. The
  // first row already matters: if it were dropped as a heading, the peer on port 50000 would be
  // refused as unknown.
  const std::string tables = row(at("127.0.0.1", 50000), loopback4, helperUser) +
                             row(at("127.0.0.1", 50001), loopback4, otherUser) +
                             // Bound to the host's other address, connected to loopback.
                             row(at("192.0.2.2", 50002), loopback4, otherUser) +
                             row(at("192.0.2.2", 50003), loopback4, helperUser) +
                             row(at("fd00::2", 50004), loopback6, otherUser) +
                             row(at("fd00::2", 50005), loopback6, helperUser) +
                             // A local process reaching the host's own address.
                             row(at("192.0.2.2", 50006), hostsOwn4, otherUser);
  // Just the 16 address bytes are taken, so the port given to at() is of no account here.
  const std::array<std::array<std::uint8_t, 16>, 4> addresses{
      at("127.0.0.1", 0).address, at("::1", 0).address, at("192.0.2.2", 0).address,
      at("fd00::2", 0).address};
  // The tables and addresses are declared before the view and so outlive it.
  const HostView host{tables, addresses, helperUser};
  const std::string otherUsers = "it belongs to uid 65534, not to uid 1000";
  const std::string unknown = "its owner could not be determined";

  const struct {
    const char* label;
    ListenerScope scope;
    Endpoint peer;
    Endpoint own;
    // Empty means served. A row decides by its uid, whichever of the host's addresses the peer
    // shows. Without a row, the peer is refused if it shows an address of this host or came
    // through a loopback listener. With a foreign address on a reachable listener it is served,
    // since the socket of another machine cannot be in this host's tables.
    std::optional<std::string> refusal;
  } cases[] = {
      {"loopback peer, our uid", ListenerScope::loopback, at("127.0.0.1", 50000), loopback4,
       std::nullopt},
      {"loopback peer, another uid", ListenerScope::loopback, at("127.0.0.1", 50001), loopback4,
       otherUsers},
      {"bound to the host's IPv4 address, another uid", ListenerScope::loopback,
       at("192.0.2.2", 50002), loopback4, otherUsers},
      {"bound to the host's IPv4 address, our uid", ListenerScope::loopback, at("192.0.2.2", 50003),
       loopback4, std::nullopt},
      {"bound to the host's IPv6 address, another uid", ListenerScope::loopback,
       at("fd00::2", 50004), loopback6, otherUsers},
      {"bound to the host's IPv6 address, our uid", ListenerScope::loopback, at("fd00::2", 50005),
       loopback6, std::nullopt},
      {"the same through a listener on every address", ListenerScope::reachable,
       at("192.0.2.2", 50002), loopback4, otherUsers},
      {"local peer on the host's own address", ListenerScope::reachable, at("192.0.2.2", 50006),
       hostsOwn4, otherUsers},
      {"closed before the lookup", ListenerScope::loopback, at("127.0.0.1", 50009), loopback4,
       unknown},
      {"closed before the lookup, listener on every address", ListenerScope::reachable,
       at("127.0.0.1", 50009), loopback4, unknown},
      {"not in the tables, shows the host's address", ListenerScope::reachable,
       at("192.0.2.2", 50009), hostsOwn4, unknown},
      {"not in the tables, shows the host's IPv6 address", ListenerScope::reachable,
       at("fd00::2", 50009), at("fd00::2", 44130), unknown},
      {"remote host", ListenerScope::reachable, at("198.51.100.7", 40000), hostsOwn4, std::nullopt},
      {"remote address on a loopback listener", ListenerScope::loopback, at("198.51.100.7", 40000),
       loopback4, unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusalOf(c.scope, c.peer, c.own, host), c.refusal) << c.label;
  }
}

TEST(PeerOwner, ListenerScopes) {
  const struct {
    const char* host;
    ListenerScope scope;
  } cases[] = {
      {"127.0.0.1", ListenerScope::loopback},  {"127.0.0.2", ListenerScope::loopback},
      {"::1", ListenerScope::loopback},        {"::ffff:127.0.0.1", ListenerScope::loopback},
      {"0.0.0.0", ListenerScope::reachable},   {"::", ListenerScope::reachable},
      {"192.0.2.2", ListenerScope::reachable},
  };
  for (const auto& c : cases) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    // This has to be an ASSERT: after a failure there is no list to read the address from. The
    // address is built here rather than with at() because scopeOf takes the raw socket address,
    // not an Endpoint.
    ASSERT_EQ(::getaddrinfo(c.host, "1", &hints, &found), 0) << c.host;
    sockaddr_storage address{};
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    EXPECT_EQ(scopeOf(address), c.scope) << c.host;
  }
}

// Against the kernel's own tables: this process's loopback connection is served; once the viewer
// has closed its socket nobody holds it (the kernel then shows uid 0), so the check fails closed.
TEST(PeerOwner, RealLoopbackConnection) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // Port 0 lets the kernel choose a free port, so parallel runs do not collide. An IPv6 host
    // needs brackets to set it apart from the port.
    auto listener = listenTcp(std::string(host[0] == ':' ? "[::1]" : host) + ":0");
    // The skip leaves the whole test, not just this round; by then the IPv4 round has already run.
    if (!listener && host[0] == ':')
      GTEST_SKIP() << "no IPv6 loopback: " << listener.error().message();
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    sockaddr_storage address{};
    // getsockname takes the size of the buffer here and puts the size of the address in its place,
    // which connect then needs.
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    Fd viewer(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes the connection from the listener's backlog, so connect returns before
    // anything accepts and one thread can play both ends.
    ASSERT_EQ(::connect(viewer.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    auto accepted = acceptConnection(*listener);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message();

    EXPECT_EQ(refusalOf(accepted->get(), ListenerScope::loopback), std::nullopt);
    // The accepted socket stays open while the viewer's end closes, so the second lookup asks
    // about the same pair of endpoints as the first.
    viewer.reset();
    EXPECT_EQ(refusalOf(accepted->get(), ListenerScope::loopback),
              "its owner could not be determined");
  }
}

}  // namespace
}  // namespace parlotta::process
