#include "common/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

namespace parlotta::log {
namespace {

std::mutex mutex;
int destination = STDERR_FILENO;
bool microseconds = false;

std::string header() {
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
  std::lock_guard lock(mutex);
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
  std::lock_guard lock(mutex);
  destination = fd;
  microseconds = true;
}

}  // namespace parlotta::log
