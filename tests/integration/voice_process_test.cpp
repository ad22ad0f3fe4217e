// The helper process as a viewer drives it, against a real Murmur and a real PulseAudio:
// sign-in, roster, placement, disconnect, server loss and the viewer leaving mid-dial.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixtures/helper_rig.h"
#include "voice_test_support.h"

namespace parlotta::voice::testing {
namespace {

using parlotta::testing::HelperRig;
using parlotta::testing::Json;
using parlotta::testing::MurmurOptions;

// Sent as agentId in hello, then expected back in two places: as the user's id in the viewer's
// roster and as the user's comment on the server.
constexpr const char* avatarUuid = "6a0c3b1e-9d2f-4e8a-b7c5-1f2e3d4c5b6a";

class VoiceProcessTest : public ::testing::Test, protected HelperRig {
 protected:
  void SetUp() override {
    // start returns an empty string on success, otherwise text that the failed assertion prints.
    // Lobby gets channel id 1, which the placement checks below compare against.
    ASSERT_EQ(start({.pulse = {.speakers = {{"speaker", "Test Speaker"}},
                               .microphones = {{"mic", "Test Mic"}}},
                     .murmur = MurmurOptions{.channels = {{1, "Lobby"}}}}),
              "");
  }

  void hello(const std::string& name) {
    viewer.sendJson({{"cmd", "hello"}, {"agentName", name}, {"agentId", avatarUuid}});
    // A fatal assertion returns only from the function it stands in, so a missing ready event ends
    // hello and not the test that called it.
    ASSERT_FALSE(viewer.waitForEvent("ready").is_null());
  }
  // Returns without waiting for the dial. The outcome arrives later as a connected or disconnected
  // event, which the caller has to wait for.
  void connectTo(int port) {
    viewer.sendJson({{"cmd", "connect"}, {"host", "127.0.0.1"}, {"port", port}});
  }
};

bool rosterHas(const Json& participants, const std::string& name, const std::string& id) {
  for (const auto& user : participants["users"]) {
    // Both values must belong to the same entry, so a user still listed under another id does not
    // count.
    if (user["name"] == name && user["id"] == id) return true;
  }
  return false;
}

TEST_F(VoiceProcessTest, SessionFromSignInToDisconnect) {
  hello("Process_Avatar");
  connectTo(murmur.port());
  std::vector<Json> skipped;
  Json connected = viewer.waitForEvent("connected", 15s, &skipped);
  ASSERT_FALSE(connected.is_null()) << helper.logText();
  EXPECT_EQ(connected["channel"], "");
  // Events passed over while waiting for connected may only be errors; a participants or
  // disconnected event ahead of it fails here.
  for (const auto& event : skipped) EXPECT_EQ(event["event"], "error") << event.dump();  // audio only
  // The predicate lets earlier rosters pass, because the UUID appears in the roster only after the
  // comment has reached the server and come back.
  Json participants = viewer.waitForEvent(
      [](const Json& e) { return e["event"] == "participants" && rosterHas(e, "Process_Avatar", avatarUuid); }, 15s);
  EXPECT_FALSE(participants.is_null());

  auto peer = PeerClient::connect({murmur.host(), murmur.port()}, "Process_Watcher");
  ASSERT_TRUE(peer.client);
  EXPECT_TRUE(peer.waitForUser("Process_Avatar", [](const auto& user) { return user && user->comment == avatarUuid; }));

  viewer.sendJson({{"cmd", "joinChannel"}, {"channel", "Lobby"}});
  Json joined = viewer.waitForEvent("joined", 10s);
  ASSERT_FALSE(joined.is_null());
  EXPECT_EQ(joined["channel"], "Lobby");
  EXPECT_TRUE(peer.waitForUser("Process_Avatar", [](const auto& user) { return user && user->channel == 1u; }));
  viewer.sendJson({{"cmd", "leaveChannel"}});
  // Channel 0 is the root. No event is awaited for leaving, so the move is checked from the peer's
  // side.
  EXPECT_TRUE(peer.waitForUser("Process_Avatar", [](const auto& user) { return user && user->channel == 0u; }));

  viewer.sendJson({{"cmd", "disconnect"}});
  Json disconnected = viewer.waitForEvent("disconnected", 10s);
  ASSERT_FALSE(disconnected.is_null());
  EXPECT_EQ(disconnected["reason"], "");
  // An empty optional means the server no longer lists the user.
  EXPECT_TRUE(peer.waitForUser("Process_Avatar", [](const auto& user) { return !user; }));
  // The helper goes on serving: a second disconnect does nothing, hello still answers.
  viewer.sendJson({{"cmd", "disconnect"}});
  hello("Process_Avatar");
  for (const auto& line : viewer.drainLines()) EXPECT_EQ(line.find("disconnected"), std::string::npos) << line;
  const std::string log = helper.logText();
  // find returns npos, the largest value, for text that is absent, so the check fails if the first
  // message was never logged.
  EXPECT_LT(log.find("Murmur session established"), log.find("Murmur TCP/TLS connected; session establishing"));
  EXPECT_NE(log.find("moved into channel \"Lobby\""), std::string::npos);
}

TEST_F(VoiceProcessTest, ServerLossGivesOneDisconnectedAndTheHelperStaysUp) {
  hello("Lost_Avatar");
  connectTo(murmur.port());
  ASSERT_FALSE(viewer.waitForEvent("connected", 15s).is_null()) << helper.logText();
  murmur.kill();
  Json disconnected = viewer.waitForEvent("disconnected", 30s);
  ASSERT_FALSE(disconnected.is_null());
  // The reason is empty here too, just as after a disconnect command; only a failed dial fills it.
  EXPECT_EQ(disconnected["reason"], "");
  hello("Lost_Avatar");  // answers: the process is up
  for (const auto& line : viewer.drainLines()) EXPECT_EQ(line.find("disconnected"), std::string::npos) << line;
  EXPECT_TRUE(helper.running());
}

TEST_F(VoiceProcessTest, WrongPortReportsTheNetworkError) {
  hello("Refused_Avatar");
  const int closed = parlotta::testing::freeLoopbackPort();
  connectTo(closed);
  Json disconnected = viewer.waitForEvent("disconnected", 15s);
  ASSERT_FALSE(disconnected.is_null());
  EXPECT_EQ(disconnected["reason"], "dial 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused");
  EXPECT_NE(helper.logText().find("Murmur dial FAILED: dial 127.0.0.1:"), std::string::npos);
}

TEST_F(VoiceProcessTest, ViewerLeavingStopsADialInProgress) {
  // A listener that never answers keeps the dial in its TLS handshake.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  // sin_port stays zero, so bind lets the kernel pick a free port, which getsockname reads back
  // below.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t length = sizeof(address);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);

  hello("Leaving_Avatar");
  connectTo(ntohs(address.sin_port));
  pollfd pending{silent, POLLIN, 0};
  // The kernel completes TCP connections from the backlog by itself, so the listener turns
  // readable once the helper has dialed, and accept cannot block on an empty queue.
  ASSERT_EQ(::poll(&pending, 1, 5000), 1);
  const int dialed = ::accept(silent, nullptr, nullptr);
  ASSERT_GE(dialed, 0);
  viewer.close();
  // The helper closes the dial's connection once its viewer has gone.
  bool closed = false;
  char buffer[4096];
  for (;;) {
    pollfd readable{dialed, POLLIN, 0};
    // The 5 s limit starts anew for each wait. A timeout or a poll error leaves closed false.
    if (::poll(&readable, 1, 5000) != 1) break;
    // Bytes the dialer sent before leaving, such as its TLS greeting, are read and dropped. Zero
    // means an orderly close and a negative result a reset; both count as closed.
    if (::read(dialed, buffer, sizeof(buffer)) <= 0) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(helper.waitForLog("viewer disconnected"));
  EXPECT_TRUE(helper.waitForLog("Murmur dial stopped"));
  ::close(dialed);
  ::close(silent);
}

}  // namespace
}  // namespace parlotta::voice::testing
