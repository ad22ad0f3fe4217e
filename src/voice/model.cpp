/*
 * Keeps the maps of channels and users up to date from the server's state messages, in which an
 * absent field leaves the stored value as it was. The channel tree is held in both directions, a
 * parent id in the child and a set of child ids in the parent, and a move changes both. The links
 * are ids, not pointers, so one may name a channel that the map does not hold, and the lookups
 * allow for that.
 */
#include "voice/model.h"

#include "mumble.pb.h"

namespace parlotta::voice {
namespace {

// The text cut to maxTextBytes, at the start of a UTF-8 sequence.
std::string keptText(std::string_view text) {
  if (text.size() <= maxTextBytes) return std::string(text);
  // text[end] is the first byte left out. While it is a continuation byte, the cut steps back, so
  // a two-byte character at offsets 1023 and 1024 is dropped whole and 1023 bytes remain.
  std::size_t end = maxTextBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace

Channel* Model::channelOrNew(std::uint32_t id) {
  auto found = channels_.find(id);
  if (found != channels_.end()) return &found->second;
  if (channels_.size() >= maxChannels) return nullptr;
  Channel& channel = channels_[id];
  channel.id = id;
  return &channel;
}

bool Model::applyChannelState(const MumbleProto::ChannelState& state) {
  if (!state.has_channel_id()) return true;
  const std::uint32_t id = state.channel_id();
  // This pointer survives the insertion of the parent further down, because std::map does not move
  // its entries.
  Channel* channel = channelOrNew(id);
  if (channel == nullptr) return false;
  if (state.has_name()) channel->name = keptText(state.name());
  // The root takes no parent and no channel becomes its own; a name in the same message has been
  // applied by then.
  if (!state.has_parent() || id == rootChannelId || state.parent() == id) return true;
  // On a move the old parent lets go first, or findChild() would still find the channel there.
  if (channel->parent && *channel->parent != state.parent()) {
    if (auto old = channels_.find(*channel->parent); old != channels_.end()) {
      old->second.children.erase(id);
    }
  }
  channel->parent = state.parent();
  // A parent not described yet is added for its children; without room it stays unknown.
  if (Channel* parent = channelOrNew(state.parent())) parent->children.insert(id);
  return true;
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

bool Model::applyUserState(const MumbleProto::UserState& state) {
  if (!state.has_session()) return true;
  auto found = users_.find(state.session());
  if (found == users_.end()) {
    // The bound applies to new users only; a full model still updates those it holds.
    if (users_.size() >= maxUsers) return false;
    found = users_.emplace(state.session(), User{.session = state.session()}).first;
  }
  User& user = found->second;
  if (state.has_name()) user.name = keptText(state.name());
  if (state.has_channel_id()) user.channel = state.channel_id();
  if (state.has_hash()) user.certificateHash = keptText(state.hash());
  if (state.has_comment()) {
    user.comment = keptText(state.comment());
    // The text itself is here, so a hash kept from an earlier message no longer stands for it.
    user.commentHash.clear();
  }
  const std::string commentHash = state.has_comment_hash() ? keptText(state.comment_hash()) : "";
  if (state.has_comment_hash() && commentHash != user.commentHash) {
    // A new comment that the server sent only as its hash: the old text no longer holds.
    user.commentHash = commentHash;
    if (!state.has_comment()) user.comment.clear();
  }
  return true;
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
  // Ids come in ascending order, so of two children with the same name the lower id is returned.
  for (std::uint32_t id : from->children) {
    const Channel* child = channel(id);
    if (child != nullptr && child->name == name) return child;
  }
  return nullptr;
}

}  // namespace parlotta::voice
