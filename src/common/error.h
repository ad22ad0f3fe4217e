#pragma once
// Errors are values: an operation that can fail returns Status (true on success) or Result<T>
// (the value, or the error that prevented it). Both are std::expected with Error; an Error
// returned where either is expected becomes its error.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace parlotta {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // "context: message", the way wrapped errors read everywhere in the log and in events.
  Error wrap(std::string_view context) const {
    return Error(std::string(context) + ": " + message_);
  }

  template <class T>
  operator std::expected<T, Error>() const& {
    return std::unexpected(*this);
  }
  template <class T>
  operator std::expected<T, Error>() && {
    return std::unexpected(std::move(*this));
  }

 private:
  std::string message_;
};

// A value or the error that prevented it.
template <class T>
using Result = std::expected<T, Error>;

// Success, or the error that prevented it.
using Status = std::expected<void, Error>;

}  // namespace parlotta
