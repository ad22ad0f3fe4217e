#pragma once
// What the voice client knows of the server: channels, users and the own user. The client
// changes it on its receive thread under the model lock; others read copies under that lock.
// Whatever the server sends, the model stays bounded: at most maxUsers users and maxChannels
// channels (the server's later ones are left out), and each text cut to maxTextBytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace MumbleProto {
class ChannelState;
class UserState;
}  // namespace MumbleProto

namespace parlotta::voice {

inline constexpr std::uint32_t rootChannelId = 0;
// Four times the channel count Murmur allows by default (1000), and more users than the
// largest public servers hold, so only a hostile server meets them.
inline constexpr std::size_t maxUsers = 4096;
inline constexpr std::size_t maxChannels = 4096;
// Names, comments and hashes longer than this are cut at a character boundary. Murmur's names
// have at most 512 characters; the comment matters only while it may be an avatar UUID (36).
inline constexpr std::size_t maxTextBytes = 1024;

struct Channel {
  std::uint32_t id = 0;
  // As the server says: on a hostile server the parents may form a cycle, so nothing here
  // walks up the parents.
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
  // False when the state was left out because it names a new channel (user) and the model
  // holds maxChannels channels (maxUsers users) already.
  bool applyChannelState(const MumbleProto::ChannelState& state);
  void removeChannel(std::uint32_t id);
  bool applyUserState(const MumbleProto::UserState& state);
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
  // The channel of that id, added when there is room; null when the model is full.
  Channel* channelOrNew(std::uint32_t id);

  std::map<std::uint32_t, Channel> channels_;
  std::map<std::uint32_t, User> users_;
  std::optional<std::uint32_t> ownSession_;
};

}  // namespace parlotta::voice
