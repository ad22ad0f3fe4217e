// Small pure rules of the session: avatar UUID form, reject texts, dial address.
#include <gtest/gtest.h>

#include "voice/avatar_id.h"
#include "voice/dial_address.h"
#include "voice/reject.h"

namespace parlotta::voice {
namespace {

TEST(AvatarUuid, AcceptsOnlyTheExactForm) {
  struct Case {
    std::string text;
    bool uuid;
  };
  // The dashes sit at offsets 8, 13, 18 and 23 of 36 characters, and hex digits may have either
  // case. Several refused texts are also 36 bytes long, among them the one ending in the two bytes
  // C3 A9, so a length check alone would let them in.
  const std::vector<Case> cases = {
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
      {"0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0", false},   // first dash one later
      {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", false}, // braces
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00", false},  // one more
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},    // one fewer
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", false},
      {"0f1e2d3c-4b5a-6978-8796 a5b4c3d2e1f0", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isAvatarUuid(c.text), c.uuid);
  }
}

TEST(RejectText, NamesTheTypeAndAppendsTheServersReason) {
  struct Case {
    std::uint32_t type;
    std::string reason;
    std::string text;
  };
  // The reason follows after a colon only if there is one. Unknown types keep their number, and
  // the largest one shows that it is printed unsigned.
  const std::vector<Case> cases = {
      {0, "", "none"},
      {1, "", "wrong client version"},
      {2, "Invalid username", "invalid username: Invalid username"},
      {3, "", "incorrect user credentials"},
      {4, "Invalid server password", "incorrect server password: Invalid server password"},
      {4, "", "incorrect server password"},
      {5, "Username already in use", "username in use: Username already in use"},
      {6, "", "server full"},
      {7, "", "no certificate"},
      {8, "", "authenticator fail"},
      {9, "", "unknown type 9"},
      {4294967295u, "x", "unknown type 4294967295: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejectText(c.type, c.reason), c.text);
}

TEST(DialAddress, TextBracketsIpv6AndKeepsMissingPortAsZero) {
  // A host with colons is bracketed so that its last group cannot be mistaken for the port; a zone
  // such as %eth0 stays inside the brackets. The port is printed as it stands, even 0 or negative,
  // so text() does not show that an address can be dialled.
  const struct {
    DialAddress address;
    std::string text;
  } cases[] = {
      {{"127.0.0.1", 64738}, "127.0.0.1:64738"},
      {{"voice.example", 1}, "voice.example:1"},
      {{"::1", 64738}, "[::1]:64738"},
      {{"fe80::1%eth0", 5}, "[fe80::1%eth0]:5"},
      {{"127.0.0.1", 0}, "127.0.0.1:0"},
      {{"h", -3}, "h:-3"},
      {{"", 0}, ":0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.address.text(), c.text) << c.address.host;
}

}  // namespace
}  // namespace parlotta::voice
