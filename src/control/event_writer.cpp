/*
 * Encodes an event and writes it to the descriptor under one lock, keeping the first write error
 * so that later sends return it without writing.
 */
#include "control/event_writer.h"

#include "common/log.h"
#include "common/socket.h"
#include "control/event_encoder.h"

namespace parlotta::control {

void EventWriter::sendEvent(const bridge::ViewerEvent& event) { send(toJsonEvent(event)); }

Status EventWriter::send(const Event& event) {
  std::optional<Error> failure;
  {
    MutexLock lock(mutex_);
    if (writeFailure_) {
      failure = writeFailure_;
    } else if (auto line = encodeEvent(event); !line) {
      failure = line.error();
    } else if (auto written = writeAll(fd_, *line); !written) {
      writeFailure_ = written.error();
      failure = written.error();
    }
  }
  // Logging waits until the lock is released, so a slow log does not hold up other senders.
  if (!failure) return {};
  log::write("send event: {}", failure->message());
  return *failure;
}

void EventWriter::detach() {
  MutexLock lock(mutex_);
  if (!writeFailure_) writeFailure_ = Error("write: use of closed network connection");
  fd_ = -1;
}

}  // namespace parlotta::control
