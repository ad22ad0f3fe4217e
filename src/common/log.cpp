#include "common/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <ctime>

#include "common/mutex.h"

namespace parlotta::log {
namespace {

Mutex mutex;
int destination GUARDED_BY(mutex) = STDERR_FILENO;
bool microseconds GUARDED_BY(mutex) = false;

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

}  // namespace

void line(std::string_view message) {
  MutexLock lock(mutex);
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
  }
}

void useFile(int fd) {
  MutexLock lock(mutex);
  destination = fd;
  microseconds = true;
}

}  // namespace parlotta::log
