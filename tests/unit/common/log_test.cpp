// The helper log's size bound: the file is rotated once, to PATH.1, and no line is split or
// lost across the rotation. The logger is process-wide, so this test has a binary of its own.
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace parlotta {
namespace {

std::vector<std::string> linesOf(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message of a log line, after its date and time.
std::string messageOf(const std::string& line) {
  const auto afterDate = line.find(' ');
  const auto afterTime = line.find(' ', afterDate + 1);
  return afterTime == std::string::npos ? line : line.substr(afterTime + 1);
}

TEST(HelperLogFile, RotatesOnceAtItsBoundKeepingTheNewestLinesWhole) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("parlotta-log-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path path = folder / "parlotta.log";
  const std::filesystem::path older = folder / "parlotta.log.1";
  {
    std::ofstream earlier(path);
    earlier << std::string(500, 'x') << '\n';  // a run before this one appended already
  }
  constexpr std::uint64_t bound = 2048;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  log::useFile(fd, path.string(), bound);
  constexpr int kLines = 300;  // about ten bounds' worth
  for (int i = 0; i < kLines; ++i) log::write("line {:04d} of the test", i);

  const std::vector<std::string> current = linesOf(path);
  const std::vector<std::string> previous = linesOf(older);
  // A line is about 60 bytes: each file ends at the first line that reaches the bound.
  EXPECT_LE(std::filesystem::file_size(path), bound + 100);
  EXPECT_LE(std::filesystem::file_size(older), bound + 100);
  EXPECT_GE(std::filesystem::file_size(older), bound);
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(previous.empty());
  EXPECT_EQ(messageOf(current.front()), "log continued from " + older.string());
  // The newest lines, in order and none missing, across the two files.
  std::vector<std::string> messages;
  for (std::size_t i = 1; i < previous.size(); ++i) messages.push_back(messageOf(previous[i]));
  for (std::size_t i = 1; i < current.size(); ++i) messages.push_back(messageOf(current[i]));
  ASSERT_GT(messages.size(), 40U);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i], fmt::format("line {:04d} of the test",
                                       kLines - static_cast<int>(messages.size() - i)));
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace parlotta
