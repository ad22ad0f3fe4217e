#pragma once
// The event writer of one viewer connection: every event goes out as one whole line, one at
// a time, from any thread.

#include <mutex>
#include <optional>

#include "bridge/viewer_events.h"
#include "common/error.h"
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
  void sendEvent(const bridge::ViewerEvent& event) override;

  // Writes the event in the viewer's form, with the failure returned as well as logged.
  Status send(const Event& event);

  // The session is about to close the connection: from now on nothing is written to it.
  void detach();

 private:
  std::mutex mutex_;  // guards the fields below; held across encoding and writing
  int fd_;
  std::optional<Error> writeFailure_;
};

}  // namespace parlotta::control
