#pragma once
// The avatar behind a voice user: the avatar UUID that its client wrote as its comment.

#include <string>
#include <string_view>

namespace parlotta::voice {

struct User;

// Exactly 36 ASCII bytes: '-' at 8, 13, 18 and 23, a hexadecimal digit everywhere else.
bool isAvatarUuid(std::string_view text);

// The id by which the viewer knows a user: its avatar UUID, else its voice user name.
std::string identityOf(const User& user);

// The user's comment when it is an avatar UUID, else empty.
std::string avatarID(const User& user);

// Whether the server has sent only the hash of the user's comment, so that the comment itself
// must be asked for before the avatar can be known.
bool commentNeedsRequest(const User& user);

}  // namespace parlotta::voice
