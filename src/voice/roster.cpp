// The roster: every user of the session, named by the avatar behind it.
#include <vector>

#include "voice/avatar_id.h"
#include "voice/client.h"
#include "voice/session.h"

namespace parlotta::voice {

void VoiceSession::publishRoster() {
  // This shared pointer keeps the client alive to the end of the method, even if the session drops
  // its own meanwhile.
  auto client = recordedClient();
  if (!client) return;
  // Users are copied out so that the avatar lookups and the event run after withModel has
  // returned.
  auto users = client->withModel([](const Model& model) {
    std::vector<User> copy;
    for (const auto& [session, user] : model.users()) copy.push_back(user);
    return copy;
  });
  std::vector<TextMap> entries;
  entries.reserve(users.size());
  for (const User& user : users) {
    std::string id = avatarID(*client, &user);
    // A user with an empty avatar id is listed under its name instead.
    entries.push_back(TextMap{{"id", id.empty() ? user.name : id}, {"name", user.name}});
  }
  events_->sendEvent(Event{{"event", std::string("participants")}, {"users", std::move(entries)}});
}

}  // namespace parlotta::voice
