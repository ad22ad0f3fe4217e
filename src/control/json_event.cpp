/*
 * Turns each typed viewer event into a key-to-value map: toJsonEvent picks the jsonOf overload for
 * the alternative held, and that overload hands its name and members to named, which builds the
 * map.
 */
#include "control/json_event.h"

#include <initializer_list>
#include <utility>

namespace parlotta::control {
namespace {

// The event of that name with its members.
Event named(const char* name, std::initializer_list<std::pair<const char*, EventValue>> members) {
  Event event{{"event", std::string(name)}};
  // emplace keeps a key that is already there, so a member called "event" could not replace the
  // name.
  for (const auto& [key, value] : members) event.emplace(key, value);
  return event;
}

Event jsonOf(const bridge::Ready& ready) {
  return named("ready", {{"version", std::int64_t{ready.version}}});
}
Event jsonOf(const bridge::Connected& connected) {
  return named("connected", {{"channel", connected.channel}});
}
Event jsonOf(const bridge::Disconnected& disconnected) {
  return named("disconnected", {{"reason", disconnected.reason}});
}
Event jsonOf(const bridge::Joined& joined) {
  return named("joined", {{"channel", joined.channel}});
}
Event jsonOf(const bridge::Participants& participants) {
  std::vector<TextMap> users;
  users.reserve(participants.users.size());
  for (const auto& user : participants.users) {
    users.push_back(TextMap{{"id", user.id}, {"name", user.name}});
  }
  // The move fills the member list without a copy; named still copies from it, since
  // initializer_list elements are const.
  return named("participants", {{"users", std::move(users)}});
}
Event jsonOf(const bridge::Speaking& speaking) {
  return named("speaking",
               {{"id", speaking.id}, {"speaking", speaking.speaking}, {"level", speaking.level}});
}
Event jsonOf(const bridge::DeviceLists& lists) {
  return named("deviceLists", {{"capture", lists.capture}, {"render", lists.render}});
}
Event jsonOf(const bridge::Failure& failure) {
  return named("error", {{"message", failure.message}});
}

}  // namespace

Event toJsonEvent(const bridge::ViewerEvent& event) {
  // An alternative without a matching jsonOf overload fails to compile here.
  return std::visit([](const auto& typed) { return jsonOf(typed); }, event);
}

}  // namespace parlotta::control
