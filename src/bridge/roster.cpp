// The roster: every user of the session, named by the avatar behind it.
#include <vector>

#include "bridge/voice_session.h"
#include "voice/avatar_id.h"
#include "voice/client.h"

namespace parlotta::bridge {

void VoiceSession::publishRoster(Client& client) {
  auto users = client.withModel([](const voice::Model& model) {
    std::vector<voice::User> copy;
    for (const auto& [session, user] : model.users()) copy.push_back(user);
    return copy;
  });
  Participants roster;
  roster.users.reserve(users.size());
  for (const voice::User& user : users) {
    // A user whose comment the server gave only as a hash is listed by name until the comment
    // itself comes (once asked for).
    if (voice::commentNeedsRequest(user)) client.requestCommentOnce(user.session, user.commentHash);
    std::string id = voice::avatarID(user);
    roster.users.push_back(Participant{id.empty() ? user.name : id, user.name});
  }
  events_.sendEvent(roster);
}

}  // namespace parlotta::bridge
