#pragma once
// What the viewer learns, as typed events. The bridge turns what the voice session and the
// audio report into these; the control channel alone turns them into the viewer's JSON lines.

#include <string>
#include <variant>
#include <vector>

namespace parlotta::bridge {

struct Ready {
  int version = 1;
};
struct Connected {
  std::string channel;
};
struct Disconnected {
  std::string reason;
};
struct Joined {
  std::string channel;
};
struct Participant {
  std::string id;  // avatar UUID, else the voice user name
  std::string name;
};
struct Participants {
  std::vector<Participant> users;
};
struct Speaking {
  std::string id;
  bool speaking = false;
  float level = 0.0F;
};
struct DeviceLists {
  std::vector<std::string> capture;
  std::vector<std::string> render;
};
struct Failure {
  std::string message;
};

using ViewerEvent = std::variant<Ready, Connected, Disconnected, Joined, Participants, Speaking,
                                 DeviceLists, Failure>;

// Where the bridge sends what the viewer must learn. Safe to call from any thread; calls are
// serialised and each event is written whole. Failures are logged, not returned.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void sendEvent(const ViewerEvent& event) = 0;
};

}  // namespace parlotta::bridge
