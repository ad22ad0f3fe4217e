/*
 * Moves the avatar's user between the root channel and its direct children. joinChannel stores the
 * request and tries it at once if a session is announced; tryJoin also runs when a session comes
 * up and at each channel change after that, so a request can wait for its session or channel. Each
 * decision is made on a small copy of the model's state, taken in one go.
 */
#include "bridge/placement.h"

#include <optional>

#include "bridge/voice_session.h"
#include "common/log.h"
#include "common/text.h"
#include "mumble.pb.h"
#include "voice/client.h"

namespace parlotta::bridge {

using voice::Channel;
using voice::Model;
using voice::rootChannelId;
using voice::User;

// "a/b/c" gives "c", "c" stays "c", and "a/" gives an empty name. The result points into the
// argument's text, so it must not outlive it.
std::string_view wantedChannelName(std::string_view pendingChannel) {
  const auto slash = pendingChannel.rfind('/');
  return slash == std::string_view::npos ? pendingChannel : pendingChannel.substr(slash + 1);
}

void VoiceSession::joinChannel(std::string channel) {
  RUN_ON(viewer_);
  Client* client = nullptr;
  {
    MutexLock lock(mutex_);
    pendingChannel_ = std::move(channel);
    client = commandTarget();
  }
  // Only this thread releases clients: the one taken above stays while it is used.
  if (client != nullptr) tryJoin(*client);
}

namespace {

struct Placement {
  bool hasRoot = false;
  std::optional<std::uint32_t> target;  // the root's child of the wanted name
  std::optional<std::uint32_t> ownSession;
  // Means something only when ownSession is set; otherwise it is just the default.
  std::uint32_t ownChannel = rootChannelId;
};

// Copies ids out, so no pointer into the model is used after withModel returns.
Placement readPlacement(const Client& client, std::string_view wanted) {
  return client.withModel([&](const Model& model) {
    Placement placement;
    placement.hasRoot = model.channel(rootChannelId) != nullptr;
    if (const Channel* child = model.findChild(rootChannelId, wanted)) placement.target = child->id;
    if (const User* own = model.ownUser()) {
      placement.ownSession = own->session;
      placement.ownChannel = own->channel;
    }
    return placement;
  });
}

void moveOwnUser(Client& client, std::uint32_t session, std::uint32_t channel) {
  MumbleProto::UserState state;
  state.set_session(session);
  state.set_channel_id(channel);
  client.writeUserState(state);
}

}  // namespace

void VoiceSession::tryJoin(Client& client) {
  std::string pending;
  {
    MutexLock lock(mutex_);
    pending = pendingChannel_;
  }
  // An ended session moves nobody: the channel waits for the next one.
  if (client.ended() || pending.empty()) return;
  const std::string wanted(wantedChannelName(pending));
  const Placement placement = readPlacement(client, wanted);
  // Without a root there is nothing to search yet; a later channel change tries again.
  if (!placement.hasRoot) return;
  // Carries the request as given: for "a/b" the search uses "b", but the viewer is told "a/b".
  const Joined joined{pending};
  if (!placement.target) {
    notFoundLog_.write("channel {} not found; staying in Root (shared) so voice flows",
                       quote(wanted));
    events_.sendEvent(joined);
    return;
  }
  // Channel changes call this repeatedly; a user already in place causes no further move or event.
  if (!placement.ownSession || placement.ownChannel == *placement.target) return;
  moveOwnUser(client, *placement.ownSession, *placement.target);
  movedLog_.write("moved into channel {}", quote(wanted));
  // Sent once the move request is written, without waiting for the server's answer.
  events_.sendEvent(joined);
}

void VoiceSession::leaveChannel() {
  RUN_ON(viewer_);
  Client* client = nullptr;
  {
    MutexLock lock(mutex_);
    client = commandTarget();
  }
  if (client == nullptr) return;
  // No name is wanted here: only the root and the own session are read.
  const Placement placement = readPlacement(*client, {});
  if (!placement.hasRoot || !placement.ownSession) return;
  moveOwnUser(*client, *placement.ownSession, rootChannelId);
}

}  // namespace parlotta::bridge
