#include "voice/model.h"

#include <gtest/gtest.h>

#include "mumble.pb.h"

namespace parlotta::voice {
namespace {

MumbleProto::ChannelState channelState(std::uint32_t id, std::optional<std::uint32_t> parent, std::string name) {
  MumbleProto::ChannelState state;
  state.set_channel_id(id);
  if (parent) state.set_parent(*parent);
  if (!name.empty()) state.set_name(name);
  return state;
}

TEST(Model, ChannelsKeepTheirChildrenThroughMovesAndRemoval) {
  Model model;
  model.applyChannelState(channelState(0, std::nullopt, "Root"));
  model.applyChannelState(channelState(1, 0, "Lobby"));
  model.applyChannelState(channelState(2, 0, "lobby"));
  model.applyChannelState(channelState(3, 1, "Deep"));
  EXPECT_EQ(model.findChild(0, "Lobby")->id, 1u);
  EXPECT_EQ(model.findChild(0, "lobby")->id, 2u);  // byte-equal: case matters
  EXPECT_EQ(model.findChild(0, "Deep"), nullptr);  // only direct children
  EXPECT_EQ(model.findChild(0, "LOBBY"), nullptr);

  model.applyChannelState(channelState(3, 0, ""));  // moved under the root, name kept
  EXPECT_EQ(model.findChild(0, "Deep")->id, 3u);
  EXPECT_TRUE(model.channel(1)->children.empty());

  model.removeChannel(1);
  EXPECT_EQ(model.findChild(0, "Lobby"), nullptr);
  EXPECT_EQ(model.channel(1), nullptr);
}

TEST(Model, UsersTakePartialStatesAndCommentHashReplacesOldComment) {
  Model model;
  MumbleProto::UserState login;
  login.set_session(7);
  login.set_name("Ann");
  model.applyUserState(login);
  model.setOwnSession(7);
  ASSERT_NE(model.ownUser(), nullptr);
  EXPECT_EQ(model.ownUser()->channel, rootChannelId);  // absent at first sight: the root

  MumbleProto::UserState change;
  change.set_session(7);
  change.set_channel_id(4);
  change.set_comment("hello");
  model.applyUserState(change);
  EXPECT_EQ(model.user(7)->name, "Ann");
  EXPECT_EQ(model.user(7)->channel, 4u);
  EXPECT_EQ(model.user(7)->comment, "hello");

  MumbleProto::UserState hashed;
  hashed.set_session(7);
  hashed.set_comment_hash(std::string(20, '\x01'));
  model.applyUserState(hashed);
  EXPECT_EQ(model.user(7)->comment, "");
  EXPECT_EQ(model.user(7)->commentHash, std::string(20, '\x01'));

  MumbleProto::UserState full;
  full.set_session(7);
  full.set_comment(std::string(200, 'c'));
  model.applyUserState(full);
  EXPECT_EQ(model.user(7)->comment, std::string(200, 'c'));

  model.removeUser(7);
  EXPECT_EQ(model.user(7), nullptr);
  EXPECT_EQ(model.ownUser(), nullptr);
}

}  // namespace
}  // namespace parlotta::voice
