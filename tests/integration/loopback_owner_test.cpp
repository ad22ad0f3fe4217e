// Over loopback the helper serves only its own user: a connection from another account's
// process is closed without a byte and logged, and never becomes the owning viewer.

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/helper_process.h"

namespace parlotta::testing {
namespace {

constexpr const char* ready = R"({"event":"ready","version":1})";
constexpr uid_t otherUser = 65534;

// How the other user's connection went, as the child's exit status tells it.
enum Outcome : int {
  closedWithoutAByte = 0,
  receivedBytes,
  reset,
  stillOpen,
  cannotSwitchUser,
  cannotConnect,
};

std::string describe(int outcome) {
  switch (outcome) {
    case closedWithoutAByte:
      return "closed without a byte";
    case receivedBytes:
      return "received bytes";
    case reset:
      return "reset";
    case stillOpen:
      return "still open after 30 s";
    case cannotSwitchUser:
      return "could not switch to uid 65534";
    case cannotConnect:
      return "could not connect";
    default:
      return "child ended with " + std::to_string(outcome);
  }
}

struct OtherUserConnection {
  int localPort = 0;
  std::string outcome;
};

// In a forked child that has become uid and gid 65534: connects `times` times in turn, each
// time from `bindHost` when given, sends nothing and waits for the helper to close the
// connection. The child only makes system calls; the first connection's local port comes back.
OtherUserConnection connectAsOtherUser(const std::string& host, int port,
                                       const std::string& bindHost = "", int times = 1) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return {0, "bad address " + host};
  }
  addrinfo* bindTo = nullptr;
  if (!bindHost.empty() && ::getaddrinfo(bindHost.c_str(), "0", &hints, &bindTo) != 0) {
    ::freeaddrinfo(found);
    return {0, "bad address " + bindHost};
  }
  int portPipe[2];
  if (::pipe(portPipe) != 0) {
    ::freeaddrinfo(found);
    if (bindTo != nullptr) ::freeaddrinfo(bindTo);
    return {0, "pipe failed"};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(portPipe[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(otherUser) != 0 || ::setuid(otherUser) != 0) {
      ::_exit(cannotSwitchUser);
    }
    for (int i = 0; i < times; ++i) {
      const int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
      if (fd < 0) ::_exit(cannotConnect);
      if (bindTo != nullptr && ::bind(fd, bindTo->ai_addr, bindTo->ai_addrlen) != 0) {
        ::_exit(cannotConnect);
      }
      if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) ::_exit(cannotConnect);
      if (i == 0) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        const in_port_t localPort = local.ss_family == AF_INET6
                                        ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&local)->sin_port;
        if (::write(portPipe[1], &localPort, sizeof localPort) != sizeof localPort)
          ::_exit(cannotConnect);
      }
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 30000) != 1) ::_exit(stillOpen);
      char byte = 0;
      const ssize_t n = ::recv(fd, &byte, 1, 0);
      if (n != 0) ::_exit(n > 0 ? receivedBytes : reset);
      ::close(fd);
    }
    ::_exit(closedWithoutAByte);
  }
  ::freeaddrinfo(found);
  if (bindTo != nullptr) ::freeaddrinfo(bindTo);
  ::close(portPipe[1]);
  if (child < 0) {
    ::close(portPipe[0]);
    return {0, "fork failed"};
  }
  OtherUserConnection result;
  in_port_t localPort = 0;
  if (::read(portPipe[0], &localPort, sizeof localPort) == sizeof localPort) {
    result.localPort = ntohs(localPort);
  }
  ::close(portPipe[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.outcome = WIFEXITED(status) ? describe(WEXITSTATUS(status)) : "child killed";
  return result;
}

// One of this host's addresses that is not a loopback or link-local address, numeric; empty
// when it has none of that family.
std::string hostAddress(int family) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (const ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) continue;
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    } else {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

std::string refusedLine(const std::string& peerPrefix, int peerPort) {
  return "viewer connection from " + peerPrefix + std::to_string(peerPort) +
         " refused: it belongs to uid " + std::to_string(otherUser) + ", not to uid " +
         std::to_string(::geteuid()) + "\n";
}

class LoopbackOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  }
};

TEST_F(LoopbackOwner, OnlyTheHelpersOwnUserIsServed) {
  const struct {
    std::string listen;  // host part of -addr
    std::string connectHost;
    std::string peerPrefix;  // how the helper names the viewer
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:"},
      {"[::1]", "::1", "[::1]:"},
      // Every address, dual stack: an IPv4 viewer arrives in IPv4-mapped form.
      {"", "127.0.0.1", "127.0.0.1:"},
      {"", "::1", "[::1]:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " from " + c.connectHost);
    HelperProcess helper;
    HelperOptions options;
    const int port = freeLoopbackPort();
    options.args = {"-addr", c.listen + ":" + std::to_string(port)};
    options.autoAddr = false;
    ASSERT_EQ(helper.start(options), "");

    const OtherUserConnection other = connectAsOtherUser(c.connectHost, port);
    EXPECT_EQ(other.outcome, "closed without a byte");
    EXPECT_TRUE(helper.waitForLog(refusedLine(c.peerPrefix, other.localPort)))
        << helper.runLogText();

    ViewerConnection own;
    ASSERT_EQ(own.connect(c.connectHost, port), "");
    ASSERT_TRUE(own.sendLine(R"({"cmd":"hello"})"));
    EXPECT_EQ(own.readLine().value_or("<nothing>"), ready);
    const std::string log = helper.runLogText();
    EXPECT_EQ(log.find("viewer connected: "), log.rfind("viewer connected: ")) << log;
    EXPECT_NE(
        log.find("viewer connected: " + c.peerPrefix + std::to_string(own.localPort()) + "\n"),
        std::string::npos)
        << log;
  }
}

// The address a local peer shows is its own choice: another account's process that binds one of
// the host's other addresses and connects to the loopback listener is still refused.
TEST_F(LoopbackOwner, PeerBoundToAHostAddressIsStillChecked) {
  const struct {
    int family;
    const char* listen;
    const char* connectHost;
  } cases[] = {{AF_INET, "127.0.0.1", "127.0.0.1"}, {AF_INET6, "[::1]", "::1"}};
  int tried = 0;
  for (const auto& c : cases) {
    const std::string bindHost = hostAddress(c.family);
    if (bindHost.empty()) {
      std::cout << "skipped " << (c.family == AF_INET ? "IPv4" : "IPv6")
                << ": this host has no non-loopback address of that family\n";
      continue;
    }
    ++tried;
    SCOPED_TRACE(bindHost + " to " + c.connectHost);
    HelperProcess helper;
    HelperOptions options;
    const int port = freeLoopbackPort();
    options.args = {"-addr", std::string(c.listen) + ":" + std::to_string(port)};
    options.autoAddr = false;
    ASSERT_EQ(helper.start(options), "");

    const OtherUserConnection other = connectAsOtherUser(c.connectHost, port, bindHost);
    EXPECT_EQ(other.outcome, "closed without a byte");
    const std::string peerPrefix = c.family == AF_INET6 ? "[" + bindHost + "]:" : bindHost + ":";
    EXPECT_TRUE(helper.waitForLog(refusedLine(peerPrefix, other.localPort), 30s))
        << helper.runLogText();

    ViewerConnection own;
    ASSERT_EQ(own.connect(c.connectHost, port), "");
    ASSERT_TRUE(own.sendLine(R"({"cmd":"hello"})"));
    EXPECT_EQ(own.readLine().value_or("<nothing>"), ready);
  }
  if (tried == 0) GTEST_SKIP() << "this host has no non-loopback address to bind to";
}

// A process that keeps connecting cannot flood the helper log: a burst of refusals leaves a few
// lines in full and one that counts the rest.
TEST_F(LoopbackOwner, ABurstOfRefusalsLeavesAFewLines) {
  HelperProcess helper;
  ASSERT_EQ(helper.start(), "");
  constexpr int burst = 1000;
  const OtherUserConnection other = connectAsOtherUser("127.0.0.1", helper.port(), "", burst);
  EXPECT_EQ(other.outcome, "closed without a byte");

  // Every refusal is either a line of its own or counted in an "and N more" line, which comes
  // once the burst has been quiet for a second.
  const std::string countedPrefix = "and ";
  const std::string countedSuffix = " more viewer connection";
  int lines = 0;
  int told = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (told < burst && std::chrono::steady_clock::now() < deadline) {
    const std::string log = helper.runLogText();
    lines = 0;
    told = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("refused") == std::string::npos) continue;
      ++lines;
      ++told;
      const auto at = line.find(countedSuffix);
      if (at == std::string::npos) continue;
      const auto number = line.rfind(countedPrefix, at);
      if (number == std::string::npos) continue;
      told += std::stoi(line.substr(number + countedPrefix.size())) - 1;
    }
    if (told < burst) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(told, burst) << helper.runLogText();
  // Five lines and a count per burst; a loaded machine may pause the burst for a second or two.
  EXPECT_LE(lines, 20) << helper.runLogText();

  ViewerConnection own;
  ASSERT_EQ(own.connect(helper.port()), "");
  ASSERT_TRUE(own.sendLine(R"({"cmd":"hello"})"));
  EXPECT_EQ(own.readLine().value_or("<nothing>"), ready);
}

TEST_F(LoopbackOwner, RefusedConnectionIsNotTheOwningViewer) {
  HelperProcess helper;
  HelperOptions options;
  options.args = {"-exit-on-disconnect"};
  ASSERT_EQ(helper.start(options), "");

  const OtherUserConnection other = connectAsOtherUser("127.0.0.1", helper.port());
  EXPECT_EQ(other.outcome, "closed without a byte");
  ASSERT_TRUE(helper.waitForLog(refusedLine("127.0.0.1:", other.localPort))) << helper.runLogText();
  EXPECT_TRUE(helper.running());

  ViewerConnection owner;
  ASSERT_EQ(owner.connect(helper.port()), "");
  ASSERT_TRUE(owner.sendLine(R"({"cmd":"hello"})"));
  EXPECT_EQ(owner.readLine().value_or("<nothing>"), ready);
  owner.close();
  EXPECT_TRUE(helper.waitExit(10s).isExit(0));
  EXPECT_NE(helper.runLogText().find("owning viewer disconnected; helper exiting\n"),
            std::string::npos)
      << helper.runLogText();
}

}  // namespace
}  // namespace parlotta::testing
