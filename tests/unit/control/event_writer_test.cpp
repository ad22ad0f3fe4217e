/*
 * Sends events through an EventWriter on one end of a socket pair and reads what comes out at the
 * other. An event that cannot be encoded costs only itself, while a failed write is remembered and
 * returned for later sends. A detached writer refuses events without writing. Sends from several
 * threads must arrive as whole lines.
 */
#include "control/event_writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <thread>
#include <vector>

#include "common/socket.h"

namespace parlotta::control {
namespace {

struct Pair {
  Fd helperSide;
  Fd viewerSide;
};

Pair socketPair() {
  int fds[2] = {-1, -1};
  // EXPECT and not ASSERT, because ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

// Everything the viewer side has received until the helper side is shut.
std::string drain(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    // Blocks until data arrives or the other end is shut down, so a caller must see to that
    // shutdown or drain never returns.
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

Event named(const std::string& name) { return Event{{"event", name}}; }

TEST(EventWriter, WritesEachEventAsOneLine) {
  Pair pair = socketPair();
  EventWriter writer(pair.helperSide.get());
  EXPECT_TRUE(writer.send(Event{{"event", std::string("ready")}, {"version", std::int64_t{1}}}));
  EXPECT_TRUE(writer.send(toJsonEvent(bridge::Failure{"bad json"})));
  ::shutdown(pair.helperSide.get(), SHUT_WR);
  EXPECT_EQ(
      drain(pair.viewerSide.get()),
      "{\"event\":\"ready\",\"version\":1}\n{\"event\":\"error\",\"message\":\"bad json\"}\n");
}

TEST(EventWriter, EncodingFailureLeavesTheWriterUsable) {
  Pair pair = socketPair();
  EventWriter writer(pair.helperSide.get());
  auto failed = writer.send(Event{{"event", std::string("speaking")},
                                  {"level", std::numeric_limits<float>::quiet_NaN()}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "json: unsupported value: NaN");
  EXPECT_TRUE(writer.send(named("after")));
  ::shutdown(pair.helperSide.get(), SHUT_WR);
  EXPECT_EQ(drain(pair.viewerSide.get()), "{\"event\":\"after\"}\n");
}

TEST(EventWriter, FirstWriteFailureSticks) {
  Pair pair = socketPair();
  EventWriter writer(pair.helperSide.get());
  // Must come before the first send: with the other end still open, the write would succeed and
  // there would be no failure to remember.
  pair.viewerSide.reset();  // the viewer has gone
  auto first = writer.send(named("one"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "write: broken pipe");
  // Later events fail with the same error, even encodable ones and failing encodings alike.
  auto second = writer.send(named("two"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), first.error().message());
  // Infinity alone would give a json error, so getting the write error shows that the remembered
  // failure takes precedence over encoding.
  auto third = writer.send(
      Event{{"event", std::string("x")}, {"level", std::numeric_limits<float>::infinity()}});
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), first.error().message());
}

TEST(EventWriter, DetachedWriterNeverTouchesTheDescriptor) {
  Pair pair = socketPair();
  EventWriter writer(pair.helperSide.get());
  writer.detach();
  auto failed = writer.send(named("late"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "write: use of closed network connection");
  ::shutdown(pair.helperSide.get(), SHUT_WR);
  EXPECT_EQ(drain(pair.viewerSide.get()), "");
}

TEST(EventWriter, EventsFromManyThreadsNeverInterleave) {
  Pair pair = socketPair();
  EventWriter writer(pair.helperSide.get());
  constexpr int threads = 4;
  constexpr int perThread = 200;
  const std::string payload(3000, 'p');  // longer than one small socket write
  std::string received;
  // Reading has to run alongside the senders. They write 800 lines of about 3000 bytes, some 2.4
  // million in all, and would block once the socket buffer filled with nobody reading.
  std::jthread reader([&] { received = drain(pair.viewerSide.get()); });
  {
    // Leaving this scope joins the senders, so the shutdown after it cannot cut off a line.
    std::vector<std::jthread> senders;
    for (int t = 0; t < threads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i) {
          writer.send(
              Event{{"event", std::string("e")}, {"n", std::int64_t{t}}, {"p", payload}});
        }
      });
    }
  }
  ::shutdown(pair.helperSide.get(), SHUT_WR);
  // The reader owns received until it ends; the checks may look at it only after this join.
  reader.join();
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < received.size()) {
    const auto end = received.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = received.substr(pos, end - pos);
    EXPECT_EQ(line.rfind("{\"event\":\"e\",\"n\":", 0), 0u) << line.substr(0, 40);
    // The frame is 26 bytes, so a whole line has 3026. This holds because thread numbers 0 to 3
    // are one digit, like the 0 in the sample.
    EXPECT_EQ(line.size(),
              std::string("{\"event\":\"e\",\"n\":0,\"p\":\"\"}").size() + payload.size());
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(threads * perThread));
}

}  // namespace
}  // namespace parlotta::control
