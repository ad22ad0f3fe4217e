#include "common/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace parlotta {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe whose two ends are owned apart: the tests watch the read end.
struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read = Fd(ends[0]);
    write = Fd(ends[1]);
  }
  Fd read;
  Fd write;
};

TEST(Fd, ClosesItsDescriptorOnceWhateverWayOwnershipMoves) {
  int raw = -1;
  {
    Pipe pipe;
    raw = pipe.read.get();
    Fd moved(std::move(pipe.read));
    EXPECT_FALSE(pipe.read.valid());
    EXPECT_EQ(moved.get(), raw);
    Fd assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));
}

TEST(Fd, AssigningOverAnOwnerClosesWhatItHeld) {
  Pipe first;
  Pipe second;
  const int replaced = first.read.get();
  const int kept = second.read.get();
  first.read = std::move(second.read);
  EXPECT_FALSE(isOpen(replaced));
  EXPECT_TRUE(isOpen(kept));
  EXPECT_EQ(first.read.get(), kept);

  first.read.reset();
  EXPECT_FALSE(isOpen(kept));
  EXPECT_FALSE(first.read.valid());
  first.read.reset();  // nothing held: nothing closed
}

TEST(Fd, ReleaseHandsTheDescriptorOverUnclosed) {
  int released = -1;
  {
    Pipe pipe;
    released = pipe.read.release();
    EXPECT_FALSE(pipe.read.valid());
    EXPECT_EQ(pipe.read.get(), -1);
  }
  EXPECT_TRUE(isOpen(released));
  Fd owner(released);  // closes it at the end of the test
}

}  // namespace
}  // namespace parlotta
