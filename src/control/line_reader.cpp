/*
 * Splits the bytes of a descriptor into lines held in one growing buffer. next searches the
 * pending bytes for a line feed and calls readMore until it finds one, the stream ends or an error
 * comes. The returned view points into that buffer, which readMore may shift or reallocate.
 */
#include "control/line_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/socket.h"

namespace parlotta::control {

LineReader::LineReader(int fd, std::size_t initial, std::size_t maximum)
    : fd_(fd), maximum_(maximum), buffer_(std::min(initial, maximum)) {}

Status LineReader::readMore() {
  if (start_ > 0) {  // move the pending bytes to the front
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buffer_.size()) {
    if (buffer_.size() >= maximum_) {
      return Error(
          fmt::format("line too long: a line with its line feed must fit in {} bytes", maximum_));
    }
    // From the default 65536 bytes, four doublings reach the default maximum of 1048576.
    buffer_.resize(std::min(buffer_.size() * 2, maximum_));
  }
  auto n = readSome(fd_, buffer_.data() + end_, buffer_.size() - end_);
  if (!n) return n.error();
  if (*n == 0) eof_ = true;
  end_ += *n;
  return {};
}

Result<std::optional<std::string_view>> LineReader::next() {
  for (;;) {
    const char* begin = buffer_.data() + start_;
    const std::size_t pending = end_ - start_;
    const void* feed = std::memchr(begin + scanned_, '\n', pending - scanned_);
    if (feed != nullptr) {
      std::size_t length = static_cast<const char*>(feed) - begin;
      start_ += length + 1;
      scanned_ = 0;
      if (length > 0 && begin[length - 1] == '\r') --length;
      return std::optional(std::string_view(begin, length));
    }
    // Counted from start_, so it still holds after readMore moves the bytes, and no byte is
    // searched twice.
    scanned_ = pending;
    if (eof_) {
      if (pending == 0) return std::optional<std::string_view>();
      // Everything is consumed, so the next call finds nothing pending and returns nullopt.
      start_ = end_;
      scanned_ = 0;
      std::size_t length = pending;
      if (begin[length - 1] == '\r') --length;
      return std::optional(std::string_view(begin, length));
    }
    if (auto error = readMore(); !error) return error.error();
  }
}

}  // namespace parlotta::control
