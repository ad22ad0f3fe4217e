/*
 * Writes raw bytes into a socket and checks how LineReader cuts them into lines. A feed ends a
 * line, one carriage return before it is dropped, and a last line without a feed still counts.
 * Lines over the maximum end the reading with an error, after the lines before them have been
 * delivered.
 */
#include "control/line_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "common/socket.h"

namespace parlotta::control {
namespace {

// The line reader on one end of a socket pair, with the input written by a thread of its own
// so that inputs larger than the socket buffer cannot block the test.
struct Outcome {
  std::vector<std::string> lines;
  std::string error;  // empty when the stream ended cleanly
};

Outcome readAll(const std::string& input, std::size_t initial = LineReader::initialBuffer,
                std::size_t maximum = LineReader::maxLine) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {{}, "socketpair failed"};
  Fd reading(fds[0]);
  Fd writing(fds[1]);
  // Declared after both descriptors, so it is destroyed and joined first, while they are still
  // open.
  std::jthread writer([&] {
    (void)writeAll(writing.get(), input);  // fails once the reader gives up; that is fine
    ::shutdown(writing.get(), SHUT_WR);
  });
  Outcome out;
  LineReader reader(reading.get(), initial, maximum);
  for (;;) {
    // There are three results: an error, an empty value at the end of the stream, or a line. An
    // empty line is a value too, so it does not end the loop.
    auto line = reader.next();
    if (!line) {
      out.error = line.error().message();
      break;
    }
    if (!*line) break;
    out.lines.emplace_back(**line);
  }
  ::shutdown(reading.get(), SHUT_RDWR);  // unblocks the writer after an error
  return out;
}

TEST(LineReader, Framing) {
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing", "", {}},
      {"one line", "a\n", {"a"}},
      {"two lines", "a\nb\n", {"a", "b"}},
      {"carriage return dropped", "a\r\nb\r\n", {"a", "b"}},
      {"only one carriage return dropped", "a\r\r\n", {"a\r"}},
      {"carriage return kept inside", "a\rb\n", {"a\rb"}},
      {"last line without feed", "a\nb", {"a", "b"}},
      {"last line without feed drops carriage return", "a\r", {"a"}},
      {"empty lines kept", "\n\r\n\n", {"", "", ""}},
      {"nul bytes kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    const Outcome out = readAll(c.input);
    EXPECT_EQ(out.error, "") << c.name;
    EXPECT_EQ(out.lines, c.lines) << c.name;
  }
}

// With a maximum of max bytes, max - 1 characters and a feed just fit, and so do max - 2 with a
// carriage return and feed. Without a feed the text itself must stay below max: max - 1 characters
// pass and max fail.
TEST(LineReader, LineBoundIncludesTheFeed) {
  const std::size_t max = LineReader::maxLine;
  const struct {
    const char* name;
    std::string input;
    std::size_t lines;  // lines read before the stream ended or failed
    bool fails;
  } cases[] = {
      {"longest line", std::string(max - 1, 'x') + "\n" + "after\n", 2, false},
      {"longest line with carriage return", std::string(max - 2, 'x') + "\r\n", 1, false},
      {"longest last line without feed", std::string(max - 1, 'x'), 1, false},
      {"one byte too long", "first\n" + std::string(max, 'x') + "\n" + "never\n", 1, true},
      {"too long last line without feed", std::string(max, 'x'), 0, true},
      {"two mebibytes", std::string(2 * max, 'x') + "\n", 0, true},
      {"many lines across buffer growth", std::string(200000, 'y') + "\n" + std::string(70000, 'z') + "\n", 2, false},
  };
  for (const auto& c : cases) {
    const Outcome out = readAll(c.input);
    EXPECT_EQ(out.lines.size(), c.lines) << c.name;
    EXPECT_EQ(!out.error.empty(), c.fails) << c.name << ": " << out.error;
  }
  const Outcome longest = readAll(std::string(max - 1, 'x') + "\n");
  ASSERT_EQ(longest.lines.size(), 1u);
  EXPECT_EQ(longest.lines[0].size(), max - 1);
}

// Starting from 2 bytes with a bound of 16, the first line needs 11 with its feed, so the buffer
// must grow, and k must still be found after it. The second input has 16 characters plus a feed,
// 17 in all, and is refused.
TEST(LineReader, SmallBuffersGrowUpToTheBound) {
  const Outcome out = readAll("abcdefghij\nk\n", 2, 16);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.lines, (std::vector<std::string>{"abcdefghij", "k"}));
  const Outcome tooLong = readAll("0123456789abcdef\n", 2, 16);
  EXPECT_NE(tooLong.error, "");
}

}  // namespace
}  // namespace parlotta::control
