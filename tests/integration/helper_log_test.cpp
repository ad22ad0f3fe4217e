// Where the helper log goes and what it looks like, with the real binary.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fixtures/helper_process.h"

namespace parlotta::testing {
namespace {


// Splits at each newline and drops the newline itself. A final newline adds no empty entry, so
// "a\nb\n" gives two lines, while "a\n\nb" keeps the empty one in the middle. Empty text gives an
// empty vector, so callers check the size before they index.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    // Without a further newline `end` is npos, and the huge count `npos - pos` makes substr take
    // the rest of the text.
    out.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

TEST(HelperLog, PathFollowsTmpdir) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/sub");
  const std::string expected = dir.path() + "/parlotta.log";
  const struct {
    const char* name;
    std::string tmpdir;
  } cases[] = {
      {"plain", dir.path()},
      {"trailing slash", dir.path() + "/"},
      {"repeated slashes", dir.path() + "//"},
      {"dot and dot-dot", dir.path() + "/./sub/.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The four spellings of TMPDIR all lead to this one file. A log left by the previous case
    // would put that run's lines at index 0 and 1, where this run's are expected.
    std::filesystem::remove(expected);
    HelperProcess helper;
    HelperOptions options;
    options.env["TMPDIR"] = c.tmpdir;
    ASSERT_EQ(helper.start(options), "");
    ASSERT_EQ(helper.logPath(), expected);
    const auto logLines = lines(helper.logText());
    ASSERT_GE(logLines.size(), 2u) << helper.logText();
    EXPECT_TRUE(startsWithLogHeader(logLines[0], true)) << logLines[0];
    EXPECT_NE(logLines[0].find(" parlotta logging to " + expected), std::string::npos) << logLines[0];
    // Comparing from " parlotta" to the end of the line leaves out the varying header and also
    // catches trailing text, which the search above would let through.
    EXPECT_EQ(logLines[0].substr(logLines[0].find(" parlotta")), " parlotta logging to " + expected);
    EXPECT_TRUE(startsWithLogHeader(logLines[1], true)) << logLines[1];
    EXPECT_EQ(logLines[1].substr(logLines[1].find(" parlotta")),
              " parlotta control socket on 127.0.0.1:" + std::to_string(helper.port()));
    EXPECT_EQ(helper.stderrText(), "") << "nothing goes to standard error once the file is open";
    struct stat info {};
    ASSERT_EQ(::stat(expected.c_str(), &info), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once. A mask of 022
    // leaves 0644 as it is; 077 makes the expected mode 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);
  }
}

TEST(HelperLog, UnsetOrEmptyTmpdirMeansTmp) {
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    HelperProcess helper;
    HelperOptions options;
    // nullopt stands for the unset variable, an empty string for one that is set but empty; both
    // must end in the same path.
    options.env["TMPDIR"] = empty ? std::optional<std::string>("") : std::nullopt;
    ASSERT_EQ(helper.start(options), "");
    EXPECT_EQ(helper.logPath(), "/tmp/parlotta.log");
    // The shared file holds other runs too: find this run by its port.
    EXPECT_TRUE(helper.waitForLog("parlotta control socket on 127.0.0.1:" + std::to_string(helper.port())));
    EXPECT_NE(helper.runLogText().find("parlotta logging to /tmp/parlotta.log"), std::string::npos);
  }
}

TEST(HelperLog, MissingDirectoryKeepsLoggingOnStandardError) {
  HelperProcess helper;
  HelperOptions options;
  const std::string missing = helper.tempDir() + "/missing";
  options.env["TMPDIR"] = missing;
  ASSERT_EQ(helper.start(options), "");
  ViewerConnection viewer;
  ASSERT_EQ(viewer.connect(helper.port()), "");
  ASSERT_TRUE(viewer.sendLine(R"({"cmd":"hello","agentName":"A","agentId":"u"})"));
  EXPECT_EQ(viewer.readLine().value_or("<nothing>"), R"({"event":"ready","version":1})");
  // Standard error is copied once below, so the test first waits until the hello has been logged.
  ASSERT_TRUE(helper.waitForLog("hello: agentName="));

  const auto errLines = lines(helper.stderrText());
  ASSERT_GE(errLines.size(), 2u);
  EXPECT_EQ(errLines[0].substr(errLines[0].find(" cannot")),
            " cannot open helper log " + missing + "/parlotta.log: open " + missing +
                "/parlotta.log: no such file or directory");
  // The flag is false here and true for the lines in the file: the expected header depends on
  // where the line goes.
  for (const auto& line : errLines) EXPECT_TRUE(startsWithLogHeader(line, false)) << line;
  EXPECT_NE(helper.stderrText().find("parlotta control socket on"), std::string::npos);
  // The helper must fall back without creating the directory.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(HelperLog, TwoRunsAppend) {
  TempDir shared;
  HelperOptions options;
  options.env["TMPDIR"] = shared.path();
  // Declared outside the block because it is compared after the first helper is gone.
  std::string firstRun;
  {
    HelperProcess first;
    ASSERT_EQ(first.start(options), "");
    ViewerConnection viewer;
    ASSERT_EQ(viewer.connect(first.port()), "");
    // Served before it goes: a socket its viewer has already closed has no owner to check.
    ASSERT_TRUE(viewer.sendLine(R"({"cmd":"hello"})"));
    ASSERT_EQ(viewer.readLine().value_or("<nothing>"), R"({"event":"ready","version":1})");
    viewer.close();
    ASSERT_TRUE(first.waitForLog("viewer disconnected"));
    // The log is read only after the stop, so that lines written during shutdown belong to the
    // first run's text and are not taken for the second's.
    first.stop();
    firstRun = first.logText();
  }
  HelperProcess second;
  ASSERT_EQ(second.start(options), "");
  const std::string both = second.logText();
  // substr stops at the end of a shorter text, so a truncated log fails the comparison instead of
  // throwing. Once the prefix matches, the remainder starts with what the second run added.
  ASSERT_EQ(both.substr(0, firstRun.size()), firstRun) << "the second run must not truncate";
  const auto added = lines(both.substr(firstRun.size()));
  ASSERT_FALSE(added.empty());
  EXPECT_NE(added[0].find(" parlotta logging to " + shared.path() + "/parlotta.log"), std::string::npos)
      << added[0];
}

}  // namespace
}  // namespace parlotta::testing
