#pragma once
// Reads a viewer connection line by line. A line ends at a line feed; a carriage return
// right before it is dropped; the last line may end with the stream instead. A line must fit
// in the maximum with its line feed; a longer one is an error, not skipped. The buffer starts
// small and doubles as lines need it, up to the maximum.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace parlotta::control {

class LineReader {
 public:
  static constexpr std::size_t initialBuffer = 64 * 1024;
  static constexpr std::size_t maxLine = 1024 * 1024;  // including the line feed

  explicit LineReader(int fd, std::size_t initial = initialBuffer, std::size_t maximum = maxLine);

  // The next line without its ending; nullopt at the clean end of the stream; an error for a
  // failed read or a line too long. The view stays valid until the next call.
  Result<std::optional<std::string_view>> next();

 private:
  Status readMore();

  int fd_;
  std::size_t maximum_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;    // first unread byte
  std::size_t end_ = 0;      // one past the last byte read
  std::size_t scanned_ = 0;  // bytes from start_ already known to hold no line feed
  bool eof_ = false;
};

}  // namespace parlotta::control
