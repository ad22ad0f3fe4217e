#pragma once
// What the voice client knows of the server: channels, users and the own user. The client
// changes it on its receive thread under the model lock; others read copies under that lock.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace MumbleProto {
class ChannelState;
class UserState;
}  // namespace MumbleProto

namespace parlotta::voice {

inline constexpr std::uint32_t rootChannelId = 0;

struct Channel {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> parent;
  std::string name;
  std::set<std::uint32_t> children;
};

struct User {
  std::uint32_t session = 0;
  std::string name;
  std::uint32_t channel = rootChannelId;  // absent at first sight means the root
  std::string comment;
  std::string commentHash;      // SHA-1 of the comment, when the server sent only that
  std::string certificateHash;  // hex SHA-1 of the client certificate, when one was presented
};

class Model {
 public:
  void applyChannelState(const MumbleProto::ChannelState& state);
  void removeChannel(std::uint32_t id);
  void applyUserState(const MumbleProto::UserState& state);
  void removeUser(std::uint32_t session);
  void setOwnSession(std::uint32_t session) { ownSession_ = session; }

  const Channel* channel(std::uint32_t id) const;
  const User* user(std::uint32_t session) const;
  // The own user, once the server has named its session and described it.
  const User* ownUser() const;
  const std::map<std::uint32_t, User>& users() const { return users_; }
  // The child of the channel whose name is byte-equal to the one given.
  const Channel* findChild(std::uint32_t parent, std::string_view name) const;

 private:
  std::map<std::uint32_t, Channel> channels_;
  std::map<std::uint32_t, User> users_;
  std::optional<std::uint32_t> ownSession_;
};

}  // namespace parlotta::voice
