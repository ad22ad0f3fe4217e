#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/mutex.h"

namespace parlotta::log {
namespace {

Mutex mutex;
int destination GUARDED_BY(mutex) = STDERR_FILENO;
bool microseconds GUARDED_BY(mutex) = false;
// The rotated file: its path (empty when not rotated), bound and size as far as it is known.
std::string rotatedPath GUARDED_BY(mutex);
std::uint64_t sizeBound GUARDED_BY(mutex) = 0;
std::uint64_t written GUARDED_BY(mutex) = 0;

std::string header() REQUIRES(mutex) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  std::string out(text, n);
  if (microseconds) out += fmt::format(".{:06d}", static_cast<long>(now.tv_usec));
  return out;
}

void writeLine(std::string_view message) REQUIRES(mutex) {
  std::string text = header();
  text.push_back(' ');
  text.append(message);
  if (text.back() != '\n') text.push_back('\n');
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(destination, data, left);
    if (n <= 0) return;  // a lost line is not reported anywhere
    data += n;
    left -= static_cast<std::size_t>(n);
    written += static_cast<std::uint64_t>(n);
  }
}

std::uint64_t fileSize(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// Renames the full file to PATH.1 and writes on in a new file at PATH. Other processes may
// append to the same file: its real size decides, and a file that one of them has rotated
// already is not rotated again. On failure the lines go on into the file as it is.
void rotate() REQUIRES(mutex) {
  written = fileSize(destination);
  if (written < sizeBound) return;
  struct stat opened {};
  struct stat named {};
  const bool same = ::fstat(destination, &opened) == 0 &&
                    ::stat(rotatedPath.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
                    opened.st_dev == named.st_dev;
  const std::string older = rotatedPath + ".1";
  if (same && std::rename(rotatedPath.c_str(), older.c_str()) != 0) {
    written = 0;  // tried again once another bound's worth has been written
    return;
  }
  const int fd = ::open(rotatedPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    written = 0;
    return;
  }
  ::close(destination);
  destination = fd;
  written = fileSize(fd);
  writeLine(fmt::format("log continued from {}", older));
}

}  // namespace

void line(std::string_view message) {
  MutexLock lock(mutex);
  writeLine(message);
  if (!rotatedPath.empty() && written >= sizeBound) rotate();
}

void useFile(int fd) {
  MutexLock lock(mutex);
  destination = fd;
  microseconds = true;
  rotatedPath.clear();
}

void useFile(int fd, std::string path, std::uint64_t bound) {
  MutexLock lock(mutex);
  destination = fd;
  microseconds = true;
  rotatedPath = std::move(path);
  sizeBound = bound;
  written = fileSize(fd);
}

}  // namespace parlotta::log
