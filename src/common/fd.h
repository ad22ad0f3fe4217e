#pragma once
// An owned file descriptor: sockets, eventfds and pipes have exactly one owner, which closes
// the descriptor once, when it is destroyed or reset, unless it released it first.

#include <utility>

namespace parlotta {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // The descriptor, still owned; -1 when none is held.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it from now on.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any.
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace parlotta
