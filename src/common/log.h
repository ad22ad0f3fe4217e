#pragma once
// The process-wide logger: one line per call, serialised across threads, no levels or tags.
// It writes to standard error until the helper log file is open, then only to that file. A
// file with a size bound is rotated once: when it reaches the bound it becomes PATH.1 (the one
// before is replaced) and a new file is begun at PATH.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace parlotta::log {

// Writes one line: the local date and time, a blank and the message.
void line(std::string_view message);

template <class... Args>
void write(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Switches the destination to an open file descriptor (owned by the logger from then on)
// and the header to one with microseconds.
void useFile(int fd);

// The same for the file open at `path`, rotated once it holds `sizeBound` bytes.
void useFile(int fd, std::string path, std::uint64_t sizeBound);

}  // namespace parlotta::log
