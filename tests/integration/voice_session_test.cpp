// The bridge's voice session against a real Murmur: sign-in, failures, certificates,
// channel placement, roster identities and the end of sessions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "fixtures/murmur.h"
#include "voice_test_support.h"

namespace parlotta::voice::testing {
namespace {

using bridge::ConnectRequest;
using bridge::VoiceSession;

using parlotta::testing::Murmur;
using parlotta::testing::MurmurOptions;
using parlotta::testing::TempDir;

// Given to the agent as its id. The tests look for it as the user's comment on the server and as
// the id in the roster.
constexpr const char* avatarUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Returns what the command writes to standard output. The exit status is dropped, and a pipe that
// cannot be opened gives an empty string.
std::string runCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

// The bridge's voice part with a recording viewer and recording audio.
struct Bridge {
  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingAudio> audio = std::make_shared<RecordingAudio>();
  std::shared_ptr<AgentIdentity> agent = std::make_shared<AgentIdentity>();
  std::shared_ptr<OwnPlace> place = std::make_shared<OwnPlace>();
  std::unique_ptr<VoiceSession> voice =
      std::make_unique<VoiceSession>(*events, *audio, *agent, *place);

  // Ends the session and waits until an announced one has reported its end, so that nothing
  // of it outlives the test.
  ~Bridge() {
    voice->endForViewer();
    // Each announced session owes one disconnected, so the wait is for that many: after two
    // connected events it lasts until the second disconnected. A session that never came up
    // reports none after being ended, and waiting for one would only run into the timeout.
    const int announced = events->count("connected");
    if (announced > 0) events->waitFor("disconnected", announced);
  }

  // Certificate files are left unset here; tests that need them, or another address, change the
  // returned request before they connect.
  ConnectRequest request(const Murmur& murmur, std::string password = "") const {
    ConnectRequest r;
    r.server = {murmur.host(), murmur.port()};
    r.password = std::move(password);
    return r;
  }
};

class VoiceSessionTest : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, because the options differ and one test runs
  // servers of its own.
  void startMurmur(const MurmurOptions& options = {}) {
    const std::string failed = murmur.start(options);
    ASSERT_EQ(failed, "") << failed;
  }
  Murmur murmur;
};

TEST_F(VoiceSessionTest, SignsInAsTheAvatarAndPublishesItsUuid) {
  startMurmur();
  Bridge bridge;
  bridge.agent->set("Avatar_One", avatarUuid);
  bridge.voice->connect(bridge.request(murmur));

  auto connected = bridge.events->waitFor("connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(RecordingSink::text(*connected, "channel"), "");
  ASSERT_TRUE(bridge.events->waitFor("participants"));
  // Waiting for participants first guarantees at least two recorded names, so both indexes below
  // exist. The order matters: a viewer must hear of the session before its roster.
  const auto names = bridge.events->names();
  EXPECT_EQ(names[0], "connected");
  EXPECT_EQ(names[1], "participants");
  EXPECT_EQ(bridge.audio->startCount(), 1);

  // Once the server has echoed the comment, the roster names the helper by its avatar UUID.
  auto withUuid = bridge.events->waitMatching([](const Event& event) {
    if (RecordingSink::name(event) != "participants") return false;
    auto entry = rosterEntry(event, "Avatar_One");
    return entry && entry->at("id") == avatarUuid;
  });
  EXPECT_TRUE(withUuid);

  auto peer = PeerClient::connect({murmur.host(), murmur.port()}, "Watcher");
  ASSERT_TRUE(peer.client);
  EXPECT_TRUE(peer.waitForUser(
      "Avatar_One", [](const auto& user) { return user && user->comment == avatarUuid; }));
  // The peer's arrival republishes the roster with both users.
  EXPECT_TRUE(bridge.events->waitMatching([](const Event& event) {
    return RecordingSink::name(event) == "participants" && rosterEntry(event, "Watcher") &&
           rosterEntry(event, "Avatar_One");
  }));

  bridge.voice->disconnect();
  auto disconnected = bridge.events->waitFor("disconnected");
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(RecordingSink::text(*disconnected, "reason"), "");
  EXPECT_TRUE(peer.waitForUser("Avatar_One", [](const auto& user) { return !user; }));
  EXPECT_EQ(bridge.events->count("disconnected"), 1);
  // One start and one stop: the audio ran exactly as long as the announced session.
  EXPECT_EQ(bridge.audio->stopCount(), 1);
}

TEST_F(VoiceSessionTest, WithoutHelloSignsInAsQuenlarkAgentWithoutComment) {
  startMurmur();
  Bridge bridge;
  bridge.voice->connect(bridge.request(murmur));
  ASSERT_TRUE(bridge.events->waitFor("connected"));
  auto peer = PeerClient::connect({murmur.host(), murmur.port()}, "Watcher");
  ASSERT_TRUE(peer.client);
  // The peer signed in after the helper was connected, so the helper is already in the user list
  // it received and no wait is needed.
  auto helper = peer.userNamed("QuenlarkAgent");
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->comment, "");
  auto roster = bridge.events->waitFor("participants");
  ASSERT_TRUE(roster);
  auto entry = rosterEntry(*roster, "QuenlarkAgent");
  ASSERT_TRUE(entry);
  // Without a comment there is no UUID to show, and the roster falls back to the user name as the
  // id.
  EXPECT_EQ(entry->at("id"), "QuenlarkAgent");
}

TEST_F(VoiceSessionTest, FailedDialsReportOneDisconnectedWithTheReason) {
  startMurmur({.serverPassword = "secret"});
  // The server refuses a taken name only when the new login comes from another address.
  auto holder =
      PeerClient::connect({murmur.host(), murmur.port()}, "Taken_Name", "secret", "127.0.0.2");
  ASSERT_TRUE(holder.client);
  const int closedPort = parlotta::testing::freeLoopbackPort();

  struct Case {
    std::string label;
    std::string name;
    std::string password;
    int port;
    // Only the beginning of the reason is compared, so a row can leave out the tail, as the port
    // zero row does for the system's error text.
    std::string reasonStart;
    // Stands last with a default, so that only the row about the host has to name one.
    std::string host = "127.0.0.1";
  };
  const std::vector<Case> cases = {
      {"wrong password", "Pass_Wrong", "nope", murmur.port(),
       "incorrect server password: Invalid server password"},
      {"no password", "Pass_Missing", "", murmur.port(),
       "incorrect server password: Invalid server password"},
      {"name in use", "Taken_Name", "secret", murmur.port(),
       "username in use: Username already in use"},
      {"invalid name", "Has Space", "secret", murmur.port(), "invalid username"},
      {"closed port", "Closed_Port", "", closedPort,
       "dial 127.0.0.1:" + std::to_string(closedPort) + ": connect: Connection refused"},
      {"port zero", "Port_Zero", "", 0, "dial 127.0.0.1:0: connect: "},
      // Not a valid host name: refused by the resolver without asking a name server.
      {"unresolvable host", "Bad_Host", "", 64738,
       "dial no such host.invalid:64738: lookup: Name or service not known",
       "no such host.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new bridge for each case keeps the event list and the audio counters free of earlier
    // failures.
    Bridge bridge;
    bridge.agent->set(c.name, avatarUuid);
    ConnectRequest request = bridge.request(murmur, c.password);
    // Replaces the address that request took from the running server, so that a row can aim at a
    // closed port or a bad host.
    request.server = {c.host, c.port};
    bridge.voice->connect(request);
    auto disconnected = bridge.events->waitFor("disconnected");
    ASSERT_TRUE(disconnected);
    // rfind with position 0 can match only at the very start, so a result of 0 means the reason
    // begins with reasonStart. Any other text gives npos, and the reason is printed.
    EXPECT_EQ(RecordingSink::text(*disconnected, "reason").rfind(c.reasonStart, 0), 0u)
        << RecordingSink::text(*disconnected, "reason");
    // The whole list is compared: a failed dial may not announce connected, publish a roster or
    // add an error event.
    EXPECT_EQ(bridge.events->names(), std::vector<std::string>{"disconnected"});
    EXPECT_EQ(bridge.audio->startCount(), 0);
  }
  // The holder of the name was not disturbed.
  EXPECT_FALSE(holder.client->ended());
}

struct CertificatePair {
  std::string cert;
  std::string key;
  std::string sha1;  // hex SHA-1 of the certificate's DER form
};

CertificatePair makeCertificate(const TempDir& dir, const std::string& name) {
  // The files live in dir, so the TempDir has to outlast every use of the returned paths.
  CertificatePair pair{dir.path() + "/" + name + ".crt", dir.path() + "/" + name + ".key", ""};
  // The key is written without a passphrase, since nobody is there to type one, and the
  // certificate signs itself and is valid for one day.
  runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name + " -keyout " +
             pair.key + " -out " + pair.cert + " 2>/dev/null");
  // The digest is taken over the DER bytes, not the PEM text, because that is the form the server
  // hashes. cut keeps the digest and drops the file name column of sha1sum, and the loop below
  // strips the newline.
  pair.sha1 =
      runCommand("openssl x509 -in " + pair.cert + " -outform DER | sha1sum | cut -d' ' -f1");
  while (!pair.sha1.empty() && pair.sha1.back() == '\n') pair.sha1.pop_back();
  return pair;
}

TEST_F(VoiceSessionTest, CertificatePairThatFailsToLoadGivesOneErrorAndNoDial) {
  startMurmur();
  TempDir dir;
  const auto good = makeCertificate(dir, "good");
  const auto other = makeCertificate(dir, "other");
  ASSERT_FALSE(good.sha1.empty());
  const std::string garbage = dir.path() + "/garbage.pem";
  // The temporary stream is closed at the end of this statement, so the text is on disk before any
  // case reads the file.
  std::ofstream(garbage) << "not a pem file\n";

  struct Case {
    std::string label;
    std::string cert;
    std::string key;
  };
  // In the last row both files parse on their own, but the key does not belong to the certificate,
  // so the pair must also be checked as a pair.
  const std::vector<Case> cases = {
      {"missing files", dir.path() + "/absent.crt", dir.path() + "/absent.key"},
      {"unreadable key", good.cert, garbage},
      {"unreadable certificate", garbage, good.key},
      {"key of another certificate", good.cert, other.key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bridge bridge;
    ConnectRequest request = bridge.request(murmur);
    request.certFile = c.cert;
    request.keyFile = c.key;
    bridge.voice->connect(request);  // the failure is reported before connect returns
    // No wait is needed, and a size of exactly 1 shows that the error takes the place of a
    // disconnected event instead of coming on top of it.
    const auto events = bridge.events->all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(RecordingSink::name(events[0]), "error");
    EXPECT_EQ(RecordingSink::text(events[0], "message").rfind("cert load: ", 0), 0u)
        << RecordingSink::text(events[0], "message");
  }
  // None of them dialled: the server saw no user.
  auto peer = PeerClient::connect({murmur.host(), murmur.port()}, "Watcher");
  ASSERT_TRUE(peer.client);
  // The one user is the Watcher itself.
  EXPECT_EQ(peer.client->withModel([](const Model& model) { return model.users().size(); }), 1u);
}

TEST_F(VoiceSessionTest, ClientCertificateIsPresentedOnlyWithBothFiles) {
  startMurmur();
  TempDir dir;
  const auto pair = makeCertificate(dir, "helper");
  // SHA-1 has 20 bytes, so 40 hex digits; a newline left at the end would already fail here.
  ASSERT_EQ(pair.sha1.size(), 40u);
  auto peer = PeerClient::connect({murmur.host(), murmur.port()}, "Watcher");
  ASSERT_TRUE(peer.client);

  struct Case {
    std::string name;
    std::string cert;
    std::string key;
    // What the server should report for the user; empty means that it was shown no certificate.
    std::string hash;
  };
  // Half a pair is not an error: these sessions connect as usual, only without a certificate.
  const std::vector<Case> cases = {
      {"With_Cert", pair.cert, pair.key, pair.sha1},
      {"Cert_Only", pair.cert, "", ""},
      {"Key_Only", "", pair.key, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge;
    bridge.agent->set(c.name, avatarUuid);
    ConnectRequest request = bridge.request(murmur);
    request.certFile = c.cert;
    request.keyFile = c.key;
    bridge.voice->connect(request);
    ASSERT_TRUE(bridge.events->waitFor("connected"));
    ASSERT_TRUE(peer.waitForUser(
        c.name, [](const auto& user) { return user && user->comment == avatarUuid; }));
    // The wait above has proved that the peer knows this user, so the optional can be
    // dereferenced.
    EXPECT_EQ(peer.userNamed(c.name)->certificateHash, c.hash);
  }
}

// The helper's own client, as the audio hooks received it; the session owns it until its next
// connect or its end.
Client* helperClient(const Bridge& bridge) {
  Client* client = nullptr;
  // dynamic_cast gives null when the last transport is null or not a Client, so callers assert the
  // result before using it. The raw pointer is used after withLast has returned, which works only
  // while the session still owns the client.
  bridge.audio->withLast([&](AudioTransport* last) { client = dynamic_cast<Client*>(last); });
  return client;
}

TEST_F(VoiceSessionTest, JoinsExistingMissingAndLaterChannelsAndLeavesToTheRoot) {
  startMurmur({.superUserPassword = "super-pw", .channels = {{1, "Lobby"}, {2, "Deeper"}}});
  auto peer = PeerClient::connect({murmur.host(), murmur.port()}, "Watcher");
  ASSERT_TRUE(peer.client);
  Bridge bridge;
  bridge.agent->set("Placed_One", avatarUuid);
  bridge.voice->connect(bridge.request(murmur));
  ASSERT_TRUE(bridge.events->waitFor("connected"));
  auto helper = helperClient(bridge);
  ASSERT_TRUE(helper);
  // Waits for the helper's own view of its channel. The server informs the peer and the helper
  // over separate connections, so the peer seeing a move does not prove that the helper knows of
  // it. The steps below depend on the helper knowing where it is.
  auto helperSees = [&](std::uint32_t channel) {
    return eventually([&] {
      return helper->withModel([&](const Model& model) {
        return model.ownUser() && model.ownUser()->channel == channel;
      });
    });
  };

  // An existing child of the root, named after the last "/".
  bridge.voice->joinChannel("Region/Lobby");
  auto joined = bridge.events->waitFor("joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ(RecordingSink::text(*joined, "channel"), "Region/Lobby");
  EXPECT_TRUE(
      peer.waitForUser("Placed_One", [](const auto& user) { return user && user->channel == 1u; }));
  ASSERT_TRUE(helperSees(1));

  // Already there: nothing is sent and no joined follows.
  const int joinedThere = bridge.events->count("joined");
  bridge.voice->joinChannel("Lobby");
  // Compared at once, without a wait, because joinChannel confirms before it returns, as the loop
  // below relies on too.
  EXPECT_EQ(bridge.events->count("joined"), joinedThere);

  // Names that do not match a root child byte for byte stay where they are, but confirm.
  for (const std::string missing : {"Later", "lobby", "Lobby/Deeper/Later"}) {
    SCOPED_TRACE(missing);
    // Counted anew in each round, since every request adds one joined. The request with
    // "Lobby/Deeper/Later" comes last and is therefore the one still open when the channel
    // appears.
    const int before = bridge.events->count("joined");
    bridge.voice->joinChannel(missing);
    EXPECT_EQ(bridge.events->count("joined"), before + 1);
  }
  // Still in Lobby: the confirmations above did not come with a move.
  EXPECT_EQ(peer.userNamed("Placed_One")->channel, 1u);

  // A channel created later (by SuperUser) is joined as soon as the server announces it.
  auto admin = PeerClient::connect({murmur.host(), murmur.port()}, "SuperUser", "super-pw");
  ASSERT_TRUE(admin.client);
  const int joinedBefore = bridge.events->count("joined");
  MumbleProto::ChannelState create;
  // Parent 0 is the root, the place where the helper looks for the part after the last "/".
  create.set_parent(0);
  create.set_name("Later");
  ASSERT_TRUE(admin.client->writeMessage(MessageType::channelState, create).has_value());
  // The server chooses the id of a new channel, so it is looked up by name in the peer's model.
  std::uint32_t laterId = 0;
  ASSERT_TRUE(peer.events->waitUntil([&] {
    // Only the id is copied out of withModel; the Channel pointer belongs to the model and must
    // not be kept beyond the callback.
    auto child = peer.client->withModel([](const Model& model) -> std::optional<std::uint32_t> {
      const Channel* found = model.findChild(0, "Later");
      return found ? std::optional(found->id) : std::nullopt;
    });
    if (child) laterId = *child;
    return child.has_value();
  }));
  EXPECT_TRUE(peer.waitForUser("Placed_One",
                               [&](const auto& user) { return user && user->channel == laterId; }));
  // The number is counted from the start of the bridge, so one more than before the creation picks
  // the event that the move caused. Waiting for plain "joined" could be met by an earlier one.
  auto movedJoin = bridge.events->waitFor("joined", joinedBefore + 1);
  ASSERT_TRUE(movedJoin);
  // The event repeats the path as it was requested, not the bare channel name "Later".
  EXPECT_EQ(RecordingSink::text(*movedJoin, "channel"), "Lobby/Deeper/Later");

  // leaveChannel goes back to the root, without an event.
  ASSERT_TRUE(helperSees(laterId));
  const int joinedBeforeLeave = bridge.events->count("joined");
  bridge.voice->leaveChannel();
  EXPECT_EQ(bridge.events->count("joined"), joinedBeforeLeave);
  EXPECT_TRUE(
      peer.waitForUser("Placed_One", [](const auto& user) { return user && user->channel == 0u; }));
}

TEST_F(VoiceSessionTest, UserKnownByCommentHashIsListedByNameUntilItsUuidArrives) {
  startMurmur();
  auto other = PeerClient::connect({murmur.host(), murmur.port()}, "Long_Comment");
  ASSERT_TRUE(other.client);
  // 128 characters or more: the server sends later arrivals only the comment's hash.
  const std::string longComment(200, 'c');
  other.setComment(longComment);
  // The hash has to be in place before the bridge signs in; otherwise the bridge could receive the
  // short state and never need to ask.
  ASSERT_TRUE(other.waitForUser(
      "Long_Comment", [&](const auto& user) { return user && !user->commentHash.empty(); }));

  Bridge bridge;
  bridge.agent->set("Roster_One", avatarUuid);
  bridge.voice->connect(bridge.request(murmur));
  auto first = bridge.events->waitFor("participants");
  ASSERT_TRUE(first);
  auto entry = rosterEntry(*first, "Long_Comment");
  ASSERT_TRUE(entry);
  // A hash alone does not tell the UUID, so the id is the name for now.
  EXPECT_EQ(entry->at("id"), "Long_Comment");

  // The roster asked for the comment; it arrives as the full text.
  auto helper = helperClient(bridge);
  ASSERT_TRUE(helper);
  EXPECT_TRUE(eventually([&] {
    return helper->withModel([&](const Model& model) {
      for (const auto& [session, user] : model.users()) {
        // The test does not know the session number, so it searches by name; the first match
        // decides, and false makes eventually try again.
        if (user.name == "Long_Comment") return user.comment == longComment;
      }
      return false;
    });
  }));

  // In capitals on purpose of the comparison below: the roster has to carry the id exactly as the
  // comment spells it.
  const std::string otherUuid = "AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111";
  other.setComment(otherUuid);
  EXPECT_TRUE(bridge.events->waitMatching([&](const Event& event) {
    if (RecordingSink::name(event) != "participants") return false;
    auto found = rosterEntry(event, "Long_Comment");
    return found && found->at("id") == otherUuid;
  }));
}

TEST_F(VoiceSessionTest, CommentIsRequestedOncePerHash) {
  startMurmur();
  auto other = PeerClient::connect({murmur.host(), murmur.port()}, "Long_Comment");
  ASSERT_TRUE(other.client);
  // 150 characters is above the limit of 128, so the asker, who arrives next, gets only the hash.
  other.setComment(std::string(150, 'a'));
  auto asker = PeerClient::connect({murmur.host(), murmur.port()}, "Asker");
  ASSERT_TRUE(asker.client);
  ASSERT_TRUE(asker.waitForUser(
      "Long_Comment", [](const auto& user) { return user && !user->commentHash.empty(); }));
  // A copy, not a reference: the old hash is needed below to recognise the new one after the model
  // has changed.
  const auto target = *asker.userNamed("Long_Comment");

  // Each answer is a user change; the asker's own comment change afterwards marks the point
  // by which every earlier answer has arrived.
  auto answersUntilMark = [&](const std::function<void()>& requests, const std::string& mark) {
    const auto marked = [&] {
      const auto own = asker.userNamed("Asker");
      return own && own->comment == mark;
    };
    // Taken before the requests go out, so that each answer to them falls into the difference.
    const int before = asker.events->count(asker.events->userChanges);
    // Has to be set before the mark is sent. The count is then fixed at the moment the mark
    // arrives, and user changes that come later cannot alter the result.
    asker.events->watchForMark(marked);
    requests();
    asker.setComment(mark);
    EXPECT_TRUE(
        asker.events->waitUntil([&] { return asker.events->userChangesAtMark().has_value(); }));
    // The mark is itself a user change and is taken off. With 5 changes before, one answer and the
    // mark make 7, and 7 - 5 - 1 = 1; a second answer would give 8 and so 2. If the mark never
    // came, the fallback gives 0.
    return asker.events->userChangesAtMark().value_or(before + 1) - before - 1;
  };

  EXPECT_EQ(answersUntilMark(
                [&] {
                  asker.client->requestCommentOnce(target.session, target.commentHash);
                  asker.client->requestCommentOnce(target.session, target.commentHash);
                },
                "mark-1"),
            1);
  // The single answer brought the full text, not just another hash.
  EXPECT_EQ(asker.userNamed("Long_Comment")->comment, std::string(150, 'a'));

  // A new comment brings a new hash, which is asked for again.
  other.setComment(std::string(150, 'b'));
  ASSERT_TRUE(asker.waitForUser("Long_Comment", [&](const auto& user) {
    // The new hash must differ from the old one, or the wait could end on the state from before
    // the change.
    return user && !user->commentHash.empty() && user->commentHash != target.commentHash;
  }));
  // Read again because the requests below need the new hash; target still holds the old one.
  const auto changed = *asker.userNamed("Long_Comment");
  EXPECT_EQ(answersUntilMark(
                [&] {
                  asker.client->requestCommentOnce(changed.session, changed.commentHash);
                  asker.client->requestCommentOnce(changed.session, changed.commentHash);
                },
                "mark-2"),
            1);
  EXPECT_EQ(asker.userNamed("Long_Comment")->comment, std::string(150, 'b'));
}

TEST_F(VoiceSessionTest, SessionLossGivesExactlyOneDisconnected) {
  struct Case {
    std::string label;
    bool killServer;
  };
  for (const Case& c : {Case{"disconnect command", false}, Case{"server killed", true}}) {
    SCOPED_TRACE(c.label);
    // A server for each case, because one of them gets killed. It is declared before the bridge,
    // so the bridge is torn down while its server object still exists.
    Murmur server;
    ASSERT_EQ(server.start(), "");
    Bridge bridge;
    bridge.agent->set("Ending_One", avatarUuid);
    bridge.voice->connect(bridge.request(server));
    ASSERT_TRUE(bridge.events->waitFor("connected"));
    // Fetched while the session is up, as it is needed after the end to wait for the client.
    auto helper = helperClient(bridge);
    ASSERT_TRUE(helper);
    if (c.killServer) {
      server.kill();
    } else {
      bridge.voice->disconnect();
    }
    auto disconnected = bridge.events->waitFor("disconnected");
    ASSERT_TRUE(disconnected);
    // Both endings look the same to the viewer: a session that was once up ends without a reason.
    EXPECT_EQ(RecordingSink::text(*disconnected, "reason"), "");
    helper->waitEnded();  // the session-end event has run; nothing more can follow
    // Ending a finished session again, by either way, has to change nothing; the counts below
    // would show a second report or a second audio stop.
    bridge.voice->disconnect();
    bridge.voice->endForViewer();
    EXPECT_EQ(bridge.events->count("disconnected"), 1);
    EXPECT_EQ(bridge.audio->stopCount(), 1);
  }
}

// A TCP listener that never answers: a dial to it hangs in the TLS handshake.
class SilentServer {
 public:
  SilentServer() {
    // The listener has no accept loop. The kernel still completes the TCP connection from the
    // backlog, so a dialer gets as far as sending its TLS greeting and then waits for a reply.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Loopback only, with sin_port left at zero so that bind picks a free port; getsockname fills
    // it in, and ntohs turns it from network to host byte order.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, 4);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }
  // Waits until a dial has connected (it then waits in its TLS handshake).
  bool waitForDial(std::chrono::milliseconds timeout) {
    // A readable listener means a pending connection. It is left in the queue, so dialerClosed can
    // still accept it afterwards.
    pollfd listening{fd_, POLLIN, 0};
    return ::poll(&listening, 1, static_cast<int>(timeout.count())) == 1;
  }
  // Accepts the pending connection and tells whether the dialer closed it within the time.
  bool dialerClosed(std::chrono::milliseconds timeout) {
    // Makes sure that accept finds a connection; without a dial it would block for good.
    if (!waitForDial(timeout)) return false;
    const int connection = ::accept(fd_, nullptr, nullptr);
    if (connection < 0) return false;
    char buffer[4096];
    bool closed = false;
    for (;;) {
      pollfd readable{connection, POLLIN, 0};
      // The timeout applies to each wait separately and starts again after every read. If it runs
      // out while the connection is open and silent, the answer is false.
      if (::poll(&readable, 1, static_cast<int>(timeout.count())) != 1) break;
      const auto n = ::read(connection, buffer, sizeof(buffer));
      // Data sent before the close is read and dropped first. Then 0 reports an orderly close and
      // -1 a reset, and either means that the dialer is gone.
      if (n <= 0) {
        closed = true;
        break;
      }
    }
    ::close(connection);
    return closed;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(VoiceSessionTest, EndingTheBridgeSessionStopsADialInProgress) {
  // The dials under test go to the silent listener; this server is for the connect that follows
  // each of them.
  startMurmur();
  struct Case {
    std::string label;
    std::function<void(VoiceSession&)> end;
  };
  const std::vector<Case> cases = {
      {"disconnect", [](VoiceSession& voice) { voice.disconnect(); }},
      {"viewer leaves", [](VoiceSession& voice) { voice.endForViewer(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SilentServer silent;
    Bridge bridge;
    bridge.agent->set("Stopped_Dial", avatarUuid);
    ConnectRequest request = bridge.request(murmur);
    // Only the port changes; the host stays that of the server, which has to lead to the loopback
    // listener as well.
    request.server.port = silent.port();
    bridge.voice->connect(request);
    // Ending the session before the TCP connection exists would test something else, so the dial
    // must first be seen at the listener.
    ASSERT_TRUE(silent.waitForDial(5s));
    c.end(*bridge.voice);
    // The dial's connection is closed at once, long before its 10 s bound.
    EXPECT_TRUE(silent.dialerClosed(5s));
    // A new connect comes up alone: nothing of the stopped dial is reported.
    bridge.voice->connect(bridge.request(murmur));
    ASSERT_TRUE(bridge.events->waitFor("connected"));
    // The first name overall has to be connected, so neither an error nor a disconnected from the
    // stopped dial came before it.
    EXPECT_EQ(bridge.events->names()[0], "connected");
    EXPECT_EQ(bridge.events->count("disconnected"), 0);
    bridge.voice->disconnect();
    ASSERT_TRUE(bridge.events->waitFor("disconnected"));
  }
}

TEST_F(VoiceSessionTest, SecondConnectEndsTheFirstSessionBeforeDialing) {
  startMurmur();
  auto peer = PeerClient::connect({murmur.host(), murmur.port()}, "Watcher");
  ASSERT_TRUE(peer.client);
  Bridge bridge;
  bridge.agent->set("Twice_One", avatarUuid);
  bridge.voice->connect(bridge.request(murmur));
  ASSERT_TRUE(bridge.events->waitFor("connected"));
  // Only shows that the first session handed its client to the audio hooks; the pointer is not
  // used after the next connect, which ends that client's ownership.
  auto first = helperClient(bridge);
  ASSERT_TRUE(first);

  // Called without a disconnect in between, so connect itself has to end the running session.
  bridge.voice->connect(bridge.request(murmur));
  ASSERT_TRUE(bridge.events->waitFor("connected", 2));
  // The first session's end was reported before the second came up, and the two audio
  // streams never overlapped.
  std::vector<std::string> sessionEvents;
  for (const auto& name : bridge.events->names()) {
    // Rosters are left out because their number depends on when the server reports changes; only
    // the order of starts and ends is fixed.
    if (name == "connected" || name == "disconnected") sessionEvents.push_back(name);
  }
  EXPECT_EQ(sessionEvents, (std::vector<std::string>{"connected", "disconnected", "connected"}));
  EXPECT_FALSE(bridge.audio->overlapDetected());
  // Both sessions sign in under the same name, so the peer should find that name again once the
  // change is over.
  EXPECT_TRUE(peer.waitForUser("Twice_One", [](const auto& user) { return user.has_value(); }));

  // disconnect now reaches the second session.
  bridge.voice->disconnect();
  // The first disconnected came from the replaced session, so the second one is the answer to this
  // command.
  ASSERT_TRUE(bridge.events->waitFor("disconnected", 2));
  EXPECT_TRUE(peer.waitForUser("Twice_One", [](const auto& user) { return !user; }));
}

TEST_F(VoiceSessionTest, SessionEndedWhileDialingNeverReportsConnected) {
  startMurmur();
  auto peer = PeerClient::connect({murmur.host(), murmur.port()}, "Watcher");
  ASSERT_TRUE(peer.client);
  Bridge bridge;
  bridge.agent->set("Quick_Leave", avatarUuid);
  bridge.voice->connect(bridge.request(murmur));
  // No wait in between, so the end can fall on any stage of the dial. The outcome must be the same
  // for all of them, which is why the test checks only what holds in each case.
  bridge.voice->disconnect();
  // A later session of the same bridge comes up normally and is the only one announced.
  bridge.agent->set("Quick_Second", avatarUuid);
  bridge.voice->connect(bridge.request(murmur));
  ASSERT_TRUE(bridge.events->waitFor("connected"));
  // Met both when the first user never got as far as signing in and when it has signed in and left
  // again.
  EXPECT_TRUE(peer.waitForUser("Quick_Leave", [](const auto& user) { return !user; }));
  EXPECT_EQ(bridge.events->count("connected"), 1);
  // A session that was never announced must not report an end either, or the viewer would take it
  // for the end of the second one.
  EXPECT_EQ(bridge.events->count("disconnected"), 0);
}

}  // namespace
}  // namespace parlotta::voice::testing
