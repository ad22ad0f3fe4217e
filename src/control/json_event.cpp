#include "control/json_event.h"

#include <type_traits>

namespace parlotta::control {
namespace {

Event named(const char* name) { return Event{{"event", std::string(name)}}; }

Event jsonOf(const bridge::Ready& ready) {
  Event event = named("ready");
  event["version"] = std::int64_t{ready.version};
  return event;
}
Event jsonOf(const bridge::Connected& connected) {
  Event event = named("connected");
  event["channel"] = connected.channel;
  return event;
}
Event jsonOf(const bridge::Disconnected& disconnected) {
  Event event = named("disconnected");
  event["reason"] = disconnected.reason;
  return event;
}
Event jsonOf(const bridge::Joined& joined) {
  Event event = named("joined");
  event["channel"] = joined.channel;
  return event;
}
Event jsonOf(const bridge::Participants& participants) {
  std::vector<TextMap> users;
  users.reserve(participants.users.size());
  for (const auto& user : participants.users) {
    users.push_back(TextMap{{"id", user.id}, {"name", user.name}});
  }
  Event event = named("participants");
  event["users"] = std::move(users);
  return event;
}
Event jsonOf(const bridge::Speaking& speaking) {
  Event event = named("speaking");
  event["id"] = speaking.id;
  event["speaking"] = speaking.speaking;
  event["level"] = speaking.level;
  return event;
}
Event jsonOf(const bridge::DeviceLists& lists) {
  Event event = named("deviceLists");
  event["capture"] = lists.capture;
  event["render"] = lists.render;
  return event;
}
Event jsonOf(const bridge::Failure& failure) {
  Event event = named("error");
  event["message"] = failure.message;
  return event;
}

}  // namespace

Event toJsonEvent(const bridge::ViewerEvent& event) {
  return std::visit([](const auto& typed) { return jsonOf(typed); }, event);
}

}  // namespace parlotta::control
