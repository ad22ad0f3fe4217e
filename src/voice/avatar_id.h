#pragma once
// The avatar behind a voice user: the avatar UUID that its client wrote as its comment.

#include <string>
#include <string_view>

namespace parlotta::voice {

class Client;
struct User;

// Exactly 36 ASCII bytes: '-' at 8, 13, 18 and 23, a hexadecimal digit everywhere else.
bool isAvatarUuid(std::string_view text);

// The id by which the viewer knows a user: its avatar UUID, else its voice user name.
std::string identityOf(const User& user);

// The user's comment when it is an avatar UUID, else empty. When the server has sent only the
// comment's hash, asks it for the comment, once per user and hash.
std::string avatarID(Client& client, const User* user);

}  // namespace parlotta::voice
