/*
 * Closes a held descriptor, then stores -1 so that a repeated reset does nothing.
 */
#include "common/fd.h"

#include <unistd.h>

namespace parlotta {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace parlotta
