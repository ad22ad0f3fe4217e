/*
 * Carries wake-ups through an eventfd counter: posts add to it, and one read empties it, so
 * several posts wake the worker once.
 */
#include "common/wakeup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace parlotta {

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void Wakeup::post() {
  const std::uint64_t one = 1;
  // Non-blocking: a counter that is somehow full already holds a pending post.
  [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof(one));
}

void Wakeup::clear() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto taken = ::read(fd_.get(), &count, sizeof(count));
}

Wakeup::Woken Wakeup::wait(std::stop_token stop, std::chrono::milliseconds timeout) {
  // Registered before the first check, so a stop at any later moment posts and ends the poll.
  const std::stop_callback onStop(stop, [this] { post(); });
  for (;;) {
    if (stop.stop_requested()) return Woken::stopped;
    pollfd watched{fd_.get(), POLLIN, 0};
    const int ready =
        ::poll(&watched, 1, static_cast<int>(timeout.count() < 0 ? -1 : timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Woken::timeout;
    std::uint64_t count = 0;
    [[maybe_unused]] const auto taken = ::read(fd_.get(), &count, sizeof(count));
    // A stop wins over a post that arrived with it.
    return stop.stop_requested() ? Woken::stopped : Woken::posted;
  }
}

}  // namespace parlotta
