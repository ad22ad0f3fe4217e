#include "voice/model.h"

#include "mumble.pb.h"

namespace parlotta::voice {

void Model::applyChannelState(const MumbleProto::ChannelState& state) {
  if (!state.has_channel_id()) return;
  const std::uint32_t id = state.channel_id();
  Channel& channel = channels_[id];
  channel.id = id;
  if (state.has_name()) channel.name = state.name();
  if (state.has_parent() && id != rootChannelId && state.parent() != id) {
    if (channel.parent && *channel.parent != state.parent()) {
      if (auto old = channels_.find(*channel.parent); old != channels_.end()) old->second.children.erase(id);
    }
    channel.parent = state.parent();
    Channel& parent = channels_[state.parent()];
    parent.id = state.parent();
    parent.children.insert(id);
  }
}

void Model::removeChannel(std::uint32_t id) {
  auto found = channels_.find(id);
  if (found == channels_.end()) return;
  if (found->second.parent) {
    if (auto parent = channels_.find(*found->second.parent); parent != channels_.end()) {
      parent->second.children.erase(id);
    }
  }
  channels_.erase(found);
}

void Model::applyUserState(const MumbleProto::UserState& state) {
  if (!state.has_session()) return;
  User& user = users_[state.session()];
  user.session = state.session();
  if (state.has_name()) user.name = state.name();
  if (state.has_channel_id()) user.channel = state.channel_id();
  if (state.has_hash()) user.certificateHash = state.hash();
  if (state.has_comment()) {
    user.comment = state.comment();
    user.commentHash.clear();
  }
  if (state.has_comment_hash() && state.comment_hash() != user.commentHash) {
    // A new comment that the server sent only as its hash: the old text no longer holds.
    user.commentHash = state.comment_hash();
    if (!state.has_comment()) user.comment.clear();
  }
}

void Model::removeUser(std::uint32_t session) { users_.erase(session); }

const Channel* Model::channel(std::uint32_t id) const {
  auto found = channels_.find(id);
  return found == channels_.end() ? nullptr : &found->second;
}

const User* Model::user(std::uint32_t session) const {
  auto found = users_.find(session);
  return found == users_.end() ? nullptr : &found->second;
}

const User* Model::ownUser() const { return ownSession_ ? user(*ownSession_) : nullptr; }

const Channel* Model::findChild(std::uint32_t parent, std::string_view name) const {
  const Channel* from = channel(parent);
  if (from == nullptr) return nullptr;
  for (std::uint32_t id : from->children) {
    const Channel* child = channel(id);
    if (child != nullptr && child->name == name) return child;
  }
  return nullptr;
}

}  // namespace parlotta::voice
