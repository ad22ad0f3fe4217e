/*
 * Feeds protobuf channel and user states into a Model and checks the channel tree, the user table
 * and the limits that result. States may be partial: an unset name leaves the stored one alone, so
 * the tests send a first state and then small changes to the same id. Lookups give a pointer, null
 * when nothing matches. Removing or moving an entry must also clear the links held elsewhere, such
 * as a parent's list of children, and the expectations depend on the order in which states were
 * applied.
 */
#include "voice/model.h"

#include <gtest/gtest.h>

#include "mumble.pb.h"

namespace parlotta::voice {
namespace {

// An empty name leaves the field unset instead of sending "", so a test can move a channel without
// renaming it. A missing parent is left unset in the same way.
MumbleProto::ChannelState channelState(std::uint32_t id, std::optional<std::uint32_t> parent,
                                       std::string name) {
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
  // The move must also take 3 off its old parent's list, or channel 1 would still claim a child
  // that now belongs to the root.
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
  // The own user is found through this session number, so removing user 7 below must turn
  // ownUser() null as well.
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

  // A state with a hash and no text means the comment has changed, so "hello" must go; kept, it
  // would stand beside a hash that is not its own.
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

TEST(Model, StaysBoundedWhateverTheServerSends) {
  Model model;
  MumbleProto::UserState user;
  // Sessions 1 to maxUsers fill the table exactly. The message object is reused throughout, so a
  // field set later, such as the name, stays set for the calls after it.
  for (std::uint32_t session = 1; session <= maxUsers; ++session) {
    user.set_session(session);
    ASSERT_TRUE(model.applyUserState(user));
  }
  user.set_session(maxUsers + 1);
  EXPECT_FALSE(model.applyUserState(user));  // left out
  EXPECT_EQ(model.user(maxUsers + 1), nullptr);
  user.set_session(1);
  // The last character takes two bytes, so the name is one byte over the bound. A cut exactly at
  // the bound would keep a lone C3, which is broken UTF-8; the cut must fall before the character.
  user.set_name(std::string(maxTextBytes - 1, 'n') + "\xC3\xA9");  // "é" across the bound
  EXPECT_TRUE(model.applyUserState(user));                         // known users still change
  EXPECT_EQ(model.user(1)->name, std::string(maxTextBytes - 1, 'n'));
  model.removeUser(2);
  user.set_session(maxUsers + 1);
  EXPECT_TRUE(model.applyUserState(user));  // room again

  for (std::uint32_t id = 0; id < maxChannels; ++id) {
    ASSERT_TRUE(
        model.applyChannelState(channelState(id, id == 0 ? std::nullopt : std::optional(0u), "c")));
  }
  EXPECT_FALSE(model.applyChannelState(channelState(maxChannels, 0, "late")));
  EXPECT_EQ(model.channel(maxChannels), nullptr);
  // A known channel may name a parent there is no room for: it stays without one.
  EXPECT_TRUE(model.applyChannelState(channelState(1, maxChannels + 7, "")));
  EXPECT_EQ(model.channel(maxChannels + 7), nullptr);
  // Every channel but the root was sent as a child of 0 named "c". Channel 1 has since left the
  // root, so the lookup must now give 2.
  EXPECT_EQ(model.findChild(0, "c")->id, 2u);
}

TEST(Model, ParentsThatFormACycleAreHeldAsSent) {
  Model model;
  model.applyChannelState(channelState(0, std::nullopt, "Root"));
  // Channel 1 names 2 as its parent before any state for 2 has come. The link must survive until 2
  // arrives, as the lookup of "A" under 2 checks.
  model.applyChannelState(channelState(1, 2, "A"));
  model.applyChannelState(channelState(2, 1, "B"));
  model.applyChannelState(channelState(3, 3, "Self"));  // its own parent: not taken
  model.applyChannelState(channelState(0, 1, "Root"));  // the root has no parent
  EXPECT_EQ(model.channel(1)->parent, 2u);
  EXPECT_EQ(model.channel(2)->parent, 1u);
  EXPECT_FALSE(model.channel(3)->parent);
  EXPECT_FALSE(model.channel(0)->parent);
  // Channels 1 and 2 hang from each other and not from the root. Code that climbs parents until it
  // finds none would not end here, so it needs a stop of its own.
  EXPECT_EQ(model.findChild(0, "A"), nullptr);
  EXPECT_EQ(model.findChild(2, "A")->id, 1u);
  model.removeChannel(1);
  EXPECT_TRUE(model.channel(2)->children.empty());
}

}  // namespace
}  // namespace parlotta::voice
