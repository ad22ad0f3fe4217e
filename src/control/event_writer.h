#pragma once
// The event writer of one viewer connection: every event goes out as one whole line, one at
// a time, from any thread.

#include <optional>

#include "bridge/viewer_events.h"
#include "common/error.h"
#include "common/mutex.h"
#include "control/json_event.h"

namespace parlotta::control {

class EventWriter : public bridge::EventSink {
 public:
  // Writes to the connection's descriptor, which the control session owns.
  explicit EventWriter(int fd) : fd_(fd) {}

  // Encodes and writes the event under the writer's lock. A failure is logged as
  // "send event: %v" and the event dropped. After the first failed write every later event
  // fails at once with that same error and nothing more is written; a failed encoding leaves
  // the writer usable.
  void sendEvent(const bridge::ViewerEvent& event) override EXCLUDES(mutex_);

  // Writes the event in the viewer's form, with the failure returned as well as logged.
  Status send(const Event& event) EXCLUDES(mutex_);

  // The session is about to close the connection: from now on nothing is written to it.
  void detach() EXCLUDES(mutex_);

 private:
  Mutex mutex_;  // held across encoding and writing
  int fd_ GUARDED_BY(mutex_);
  std::optional<Error> writeFailure_ GUARDED_BY(mutex_);
};

}  // namespace parlotta::control
