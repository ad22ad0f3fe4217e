/*
 * Accepts a user's comment as an avatar UUID by its form alone, and otherwise falls back on the
 * name or an empty string.
 */
#include "voice/avatar_id.h"

#include "voice/model.h"

namespace parlotta::voice {

bool isAvatarUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string identityOf(const User& user) {
  return isAvatarUuid(user.comment) ? user.comment : user.name;
}

std::string avatarID(const User& user) { return isAvatarUuid(user.comment) ? user.comment : ""; }

// A comment already present is not requested again, even when it is no UUID.
bool commentNeedsRequest(const User& user) {
  return user.comment.empty() && !user.commentHash.empty();
}

}  // namespace parlotta::voice
