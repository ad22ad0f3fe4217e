// Which channel a requested channel path names.
#include "bridge/placement.h"

#include <gtest/gtest.h>

namespace parlotta::bridge {
namespace {

TEST(WantedChannel, IsThePartAfterTheLastSlash) {
  EXPECT_EQ(wantedChannelName("Lobby"), "Lobby");
  EXPECT_EQ(wantedChannelName("Region/Lobby"), "Lobby");
  EXPECT_EQ(wantedChannelName("a/b/c"), "c");
  EXPECT_EQ(wantedChannelName("Region/"), "");
  EXPECT_EQ(wantedChannelName(""), "");
}

}  // namespace
}  // namespace parlotta::bridge
