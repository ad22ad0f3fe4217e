#pragma once
// An event for the viewer: a map from key to value that always holds the key "event".
// The control channel writes it as one JSON line with its keys in ascending byte order.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace parlotta {

using TextMap = std::map<std::string, std::string>;
using EventValue = std::variant<std::string, std::int64_t, bool, float, std::vector<std::string>,
                                std::vector<TextMap>>;
using Event = std::map<std::string, EventValue>;

// Where a subsystem sends what the viewer must learn. Safe to call from any thread;
// calls are serialised and each event is written whole. Failures are logged, not returned.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void sendEvent(const Event& event) = 0;
};

inline Event errorEvent(std::string message) {
  return Event{{"event", std::string("error")}, {"message", std::move(message)}};
}

}  // namespace parlotta
