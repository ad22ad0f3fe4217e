/*
 * Tables of input and exact output for the text helpers: quoting for the log, repair of broken
 * UTF-8, and trimming.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace parlotta {
namespace {

// Valid UTF-8 such as é stays as it is, but the line separator U+2028 is escaped although valid,
// and a stray byte shows as \xff.
TEST(Quote, EscapesLikeTheLogPlaceholder) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"Lobby", R"("Lobby")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("\x01", 1), R"("\x01")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", R"("bad\xff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

// Replacement goes byte by byte: the surrogate ED A0 80 gives three U+FFFD, not one.
TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                             // cut short at the end
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(toValidUtf8(c.in), c.out) << c.in;
}

TEST(TrimSpace, RemovesBothEnds) {
  EXPECT_EQ(trimSpace("  default \t\n"), "default");
  EXPECT_EQ(trimSpace(" \t "), "");
}

}  // namespace
}  // namespace parlotta
