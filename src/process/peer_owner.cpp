#include "process/peer_owner.h"

#include <fmt/format.h>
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
constexpr std::size_t uidColumn = 7;
constexpr std::size_t inodeColumn = 9;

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
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    const auto value = parseNumber<std::uint32_t>(hex.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    std::memcpy(endpoint.address.data() + firstByte + word * 4, &*value, 4);
  }
  const std::string_view port = text.substr(colon + 1);
  const auto portValue = port.size() == 4 ? parseNumber<std::uint16_t>(port, 16) : std::nullopt;
  if (!portValue) return std::nullopt;
  endpoint.port = *portValue;
  return endpoint;
}

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<uid_t> ownerFromKernelTables(const Endpoint& local, const Endpoint& remote) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto table = readFile(path);
    if (!table) continue;
    if (const auto owner = socketOwner(*table, local, remote)) return owner;
  }
  return std::nullopt;
}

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
    table.remove_prefix(std::min(end + 1, table.size()));
    if (columns.size() <= inodeColumn) continue;
    if (parseTableEndpoint(columns[localColumn]) != local) continue;
    if (parseTableEndpoint(columns[remoteColumn]) != remote) continue;
    const auto inode = parseNumber<unsigned long>(columns[inodeColumn], 10);
    if (!inode || *inode == 0) continue;
    if (const auto uid = parseNumber<uid_t>(columns[uidColumn], 10)) return uid;
  }
  return std::nullopt;
}

std::optional<std::string> refusalOf(int connection) {
  const auto peer = endpointOfSocket(connection, true);
  const auto own = endpointOfSocket(connection, false);
  const std::string unknownOwner = "its owner could not be determined";
  if (!peer || !own) return unknownOwner;
  if (!isLoopback(*peer)) return std::nullopt;
  // The viewer's socket is the row that has the viewer's end as its local address.
  const auto owner = ownerFromKernelTables(*peer, *own);
  if (!owner) return unknownOwner;
  const uid_t helperUser = ::geteuid();
  if (*owner == helperUser) return std::nullopt;
  return fmt::format("it belongs to uid {}, not to uid {}", *owner, helperUser);
}

}  // namespace parlotta::process
