/*
 * Decides whether an accepted TCP connection may be served, by looking up which uid holds the
 * socket at its far end. The descriptor overload of refusalOf collects both ends of the
 * connection, the kernel's socket tables and the interface addresses, then hands them to the other
 * overload, which decides from its arguments alone. Socket addresses and table rows are both
 * turned into Endpoint values, so plain equality matches one against the other. No state is kept
 * between calls.
 */
#include "process/peer_owner.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace parlotta::process {
namespace {

constexpr std::array<std::uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A table row's columns: "sl", local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when,
// retrnsmt, uid, timeout, inode, and more that the lookup does not need.
constexpr std::size_t localColumn = 1;
constexpr std::size_t remoteColumn = 2;
// Counted from 0 in a data row, where tx_queue:rx_queue and tr:tm->when are one column each
// because a colon joins them.
constexpr std::size_t uidColumn = 7;
constexpr std::size_t inodeColumn = 9;

// A run of blanks counts as one separator, so the padding before "sl" yields no empty column. The
// views point into the row's text and live no longer than it does.
std::vector<std::string_view> columnsOf(std::string_view row) {
  std::vector<std::string_view> columns;
  std::size_t pos = 0;
  while (pos < row.size()) {
    const auto start = row.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    const auto end = std::min(row.find_first_of(" \t", start), row.size());
    columns.push_back(row.substr(start, end - start));
    pos = end;
  }
  return columns;
}

// The whole text must be the number: "12x", an empty text and a value too large for Number all
// give nullopt.
template <class Number>
std::optional<Number> parseNumber(std::string_view text, int base) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel prints an address as 32-bit words, each the word of the address's bytes as the
// machine holds it ("0100007F" for 127.0.0.1 on a little-endian machine); the port is a plain
// hexadecimal number. "0100007F:AE22" is IPv4, 32 hexadecimal digits before the colon IPv6.
std::optional<Endpoint> parseTableEndpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  Endpoint endpoint;
  const bool ipv4 = hex.size() == 8;
  if (ipv4) std::memcpy(endpoint.address.data(), mappedPrefix.data(), mappedPrefix.size());
  const std::size_t firstByte = ipv4 ? mappedPrefix.size() : 0;
  // IPv4 has one word, written at byte 12 behind the prefix; IPv6 has four, at bytes 0, 4, 8 and
  // 12.
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    const auto value = parseNumber<std::uint32_t>(hex.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    // Copying the integer's bytes as they lie in memory undoes the kernel's printing. On a
    // little-endian machine "0100007F" parses to 0x0100007F, whose bytes are 7F 00 00 01, that is
    // 127.0.0.1. Swapping the bytes here would break the match.
    std::memcpy(endpoint.address.data() + firstByte + word * 4, &*value, 4);
  }
  const std::string_view port = text.substr(colon + 1);
  // The port needs no reordering: "AE22" is 0xAE22, port 44578.
  const auto portValue = port.size() == 4 ? parseNumber<std::uint16_t>(port, 16) : std::nullopt;
  if (!portValue) return std::nullopt;
  endpoint.port = *portValue;
  return endpoint;
}

// Reads to the end of the stream instead of asking for a size first, since files under /proc
// report a size of 0.
std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Both socket tables, one after the other; a table that cannot be read adds nothing.
std::string kernelTables() {
  std::string tables;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (const auto table = readFile(path)) tables += *table;
  }
  return tables;
}

// This host's addresses, every interface's, IPv4 in mapped form.
std::vector<std::array<std::uint8_t, 16>> hostAddresses() {
  std::vector<std::array<std::uint8_t, 16>> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs also lists interfaces that have no address.
    if (entry->ifa_addr == nullptr) continue;
    sockaddr_storage address{};
    const auto family = entry->ifa_addr->sa_family;
    if (family == AF_INET) {
      // The copy is as long as the family's own structure; copying a whole sockaddr_storage could
      // read past the entry.
      std::memcpy(&address, entry->ifa_addr, sizeof(sockaddr_in));
    } else if (family == AF_INET6) {
      std::memcpy(&address, entry->ifa_addr, sizeof(sockaddr_in6));
    } else {
      continue;
    }
    if (const auto endpoint = endpointOf(address)) addresses.push_back(endpoint->address);
  }
  ::freeifaddrs(list);
  return addresses;
}

// Fails, for instance, when the peer has already gone and getpeername finds no connection;
// refusalOf then refuses.
std::optional<Endpoint> endpointOfSocket(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) {
    return std::nullopt;
  }
  return endpointOf(address);
}

}  // namespace

std::optional<Endpoint> endpointOf(const sockaddr_storage& address) {
  Endpoint endpoint;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    std::memcpy(endpoint.address.data(), mappedPrefix.data(), mappedPrefix.size());
    std::memcpy(endpoint.address.data() + mappedPrefix.size(), &v4->sin_addr, 4);
    // Ports are held in host order, as the tables' ports are after parsing, while address bytes
    // stay in network order.
    endpoint.port = ntohs(v4->sin_port);
    return endpoint;
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    std::memcpy(endpoint.address.data(), &v6->sin6_addr, endpoint.address.size());
    endpoint.port = ntohs(v6->sin6_port);
    return endpoint;
  }
  return std::nullopt;
}

bool isLoopback(const Endpoint& endpoint) {
  const auto& bytes = endpoint.address;
  if (std::equal(mappedPrefix.begin(), mappedPrefix.end(), bytes.begin())) return bytes[12] == 127;
  constexpr std::array<std::uint8_t, 16> ipv6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == ipv6Loopback;
}

std::optional<uid_t> socketOwner(std::string_view table, const Endpoint& local,
                                 const Endpoint& remote) {
  while (!table.empty()) {
    const auto end = std::min(table.find('\n'), table.size());
    const auto columns = columnsOf(table.substr(0, end));
    // Moves past the newline, or just to the end when the last row has none, so the loop always
    // finishes.
    table.remove_prefix(std::min(end + 1, table.size()));
    // Guards the column indexing below; blank and cut-off rows end here.
    if (columns.size() <= inodeColumn) continue;
    // A heading row drops out here too: "local_address" has no colon, parses to nullopt and so
    // differs from every endpoint.
    if (parseTableEndpoint(columns[localColumn]) != local) continue;
    if (parseTableEndpoint(columns[remoteColumn]) != remote) continue;
    const auto inode = parseNumber<unsigned long>(columns[inodeColumn], 10);
    // A row without an inode does not end the search, as a later row may still match.
    if (!inode || *inode == 0) continue;
    if (const auto uid = parseNumber<uid_t>(columns[uidColumn], 10)) return uid;
  }
  return std::nullopt;
}

ListenerScope scopeOf(const sockaddr_storage& boundAddress) {
  const auto endpoint = endpointOf(boundAddress);
  return endpoint && isLoopback(*endpoint) ? ListenerScope::loopback : ListenerScope::reachable;
}

// A matching row settles the matter whatever the scope. The scope and the addresses count only
// when no owner was found, to tell a local peer from a remote host.
std::optional<std::string> refusalOf(ListenerScope scope, const Endpoint& peer, const Endpoint& own,
                                     const HostView& host) {
  // The viewer's socket is the row that has the viewer's end as its local address.
  if (const auto owner = socketOwner(host.tables, peer, own)) {
    if (*owner == host.helperUser) return std::nullopt;
    return fmt::format("it belongs to uid {}, not to uid {}", *owner, host.helperUser);
  }
  const std::string unknownOwner = "its owner could not be determined";
  // Only this host reaches a loopback address, whatever the listener is bound to.
  if (scope == ListenerScope::loopback || isLoopback(own) || isLoopback(peer)) return unknownOwner;
  // A connection from this host to one of its own addresses often shows that same address at both
  // ends, so equal ends mean a local peer even if the list lacks it.
  const bool hostsOwnAddress =
      peer.address == own.address ||
      std::find(host.addresses.begin(), host.addresses.end(), peer.address) != host.addresses.end();
  if (hostsOwnAddress) return unknownOwner;
  return std::nullopt;
}

std::optional<std::string> refusalOf(int connection, ListenerScope scope) {
  const auto peer = endpointOfSocket(connection, true);
  const auto own = endpointOfSocket(connection, false);
  if (!peer || !own) return "its owner could not be determined";
  const std::string tables = kernelTables();
  const auto addresses = hostAddresses();
  // HostView only borrows the tables and addresses, so both stay in local variables until the call
  // returns.
  return refusalOf(scope, *peer, *own, HostView{tables, addresses, ::geteuid()});
}

}  // namespace parlotta::process
