// The helper against a voice server that misbehaves on purpose. For every case the helper
// stays up and answers its viewer, says `disconnected` exactly once where the session cannot
// go on (and not at all where it can), and keeps its memory, its threads and its log bounded
// whatever the server sends.
#include "fixtures/hostile_server.h"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>

#include "fixtures/helper_rig.h"
#include "mumble.pb.h"
#include "voice/framing.h"
#include "voice/model.h"
#include "voice/opus_codec.h"
#include "voice/speaker_places.h"
#include "voice/varint.h"
#include "voice/voice_packet.h"
#include "voice_test_support.h"

namespace parlotta::voice::testing {
namespace {

using parlotta::testing::HelperOptions;
using parlotta::testing::HelperProcess;
using parlotta::testing::HostileConnection;
using parlotta::testing::HostileServer;
using parlotta::testing::Json;
using parlotta::testing::PulseServer;
using parlotta::testing::startHelperOn;
using parlotta::testing::ViewerConnection;

constexpr std::uint32_t ownSession = 1;
constexpr std::uint32_t speakerSession = 2;
constexpr std::uint32_t proofSession = 40000;
constexpr const char* proofName = "Proof_User";

// ---- what the server sends ----

std::string frame(MessageType type, const google::protobuf::MessageLite& message) {
  return encodeFrame(static_cast<std::uint16_t>(type), message.SerializeAsString());
}

std::string channel(std::uint32_t id, std::optional<std::uint32_t> parent,
                    const std::string& name) {
  MumbleProto::ChannelState state;
  state.set_channel_id(id);
  if (parent) state.set_parent(*parent);
  if (!name.empty()) state.set_name(name);
  return frame(MessageType::channelState, state);
}

std::string user(std::uint32_t session, const std::string& name,
                 std::optional<std::uint32_t> channelId = {}) {
  MumbleProto::UserState state;
  state.set_session(session);
  if (!name.empty()) state.set_name(name);
  if (channelId) state.set_channel_id(*channelId);
  return frame(MessageType::userState, state);
}

std::string userRemove(std::uint32_t session) {
  MumbleProto::UserRemove remove;
  remove.set_session(session);
  return frame(MessageType::userRemove, remove);
}

std::string serverSync() {
  MumbleProto::ServerSync sync;
  sync.set_session(ownSession);
  sync.set_max_bandwidth(72000);
  return frame(MessageType::serverSync, sync);
}

// What Murmur sends before ServerSync: its version, the codecs, the root and the own user.
std::string greeting() {
  MumbleProto::Version version;
  version.set_version(0x010304);
  version.set_release("hostile");
  MumbleProto::CodecVersion codec;
  codec.set_alpha(-2147483637);
  codec.set_beta(0);
  codec.set_prefer_alpha(true);
  codec.set_opus(true);
  return frame(MessageType::version, version) + frame(MessageType::codecVersion, codec) +
         channel(rootChannelId, std::nullopt, "Root") + user(ownSession, "Hostile_Avatar");
}

// A voice packet as the server relays it: sender, sequence, Opus header and the bytes given.
std::string voicePacket(std::uint32_t sender, std::int64_t sequence, std::uint64_t opusHeader,
                        const std::string& opus) {
  std::string packet(1, static_cast<char>(opusCodec << 5));
  appendVarint(packet, sender);
  appendVarint(packet, sequence);
  appendVarint(packet, static_cast<std::int64_t>(opusHeader));
  packet += opus;
  return encodeFrame(static_cast<std::uint16_t>(MessageType::udpTunnel), packet);
}

// One 10 ms Opus frame of a loud tone.
const std::string& opusFrame() {
  static const std::string bytes = [] {
    auto encoder = OpusFrameEncoder::create();
    Samples tone(frameSamples);
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<std::int16_t>((i % 48 < 24) ? 8000 : -8000);
    return *encoder->encode(tone);
  }();
  return bytes;
}

std::string voice(std::uint32_t sender, std::int64_t sequence) {
  return voicePacket(sender, sequence, opusFrame().size(), opusFrame());
}

// A CryptSetup whose key is 5 bytes instead of 16.
std::string shortKeyCryptSetup() {
  MumbleProto::CryptSetup setup;
  setup.set_key("short");
  setup.set_client_nonce(std::string(16, '\x10'));
  setup.set_server_nonce(std::string(16, '\x20'));
  return frame(MessageType::cryptSetup, setup);
}

// ---- scripts ----

using Script = HostileServer::Script;

// Sends the bytes, then reads what the client sends until it closes the connection.
Script sendThenListen(std::string bytes) {
  return [bytes = std::move(bytes)](HostileConnection& connection) {
    if (connection.send(bytes)) connection.waitClientClosed(120s);
  };
}

// A session that comes up, then the bytes, then a new user whose arrival proves that the
// session read on past them.
Script establishedThen(std::string bytes, std::string beforeSync = {}) {
  return sendThenListen(greeting() + beforeSync + serverSync() + bytes +
                        user(proofSession, proofName));
}

std::string repeated(const std::string& bytes, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += bytes;
  return out;
}

// A message of the type whose payload no decoder takes: a field tag cut short.
std::string undecodable(MessageType type) {
  return encodeFrame(static_cast<std::uint16_t>(type), "\xff\xff\xff");
}

// The same, then the type without any field (which misses the required ones of some types).
std::string undecodableOrEmpty(MessageType type) {
  return undecodable(type) + encodeFrame(static_cast<std::uint16_t>(type), "");
}

std::string badVoice() {
  std::string out;
  const std::string& opus = opusFrame();
  for (int i = 0; i < 400; ++i) {
    out += voicePacket(speakerSession, i, opus.size() + 1, opus);      // longer than the packet
    out += voicePacket(speakerSession, i, 0, "");                      // empty
    out += voicePacket(speakerSession, i, opusLengthMask, opus);       // the largest length
    out += voicePacket(speakerSession, i, 9, std::string(9, '\xff'));  // not Opus
    out += voice(777, i);                                              // an unknown session
    out += voice(speakerSession, i);                                   // good, in between
  }
  return out;
}

constexpr std::uint32_t speakerCount = maxSpeakers + 36;

std::string manySpeakers() {
  std::string out;
  for (std::uint32_t s = 0; s < speakerCount; ++s)
    out += user(100 + s, "Speaker_" + std::to_string(s));
  return out;
}

std::string allSpeaking() {
  std::string out;
  for (int round = 0; round < 20; ++round) {
    for (std::uint32_t s = 0; s < speakerCount; ++s) out += voice(100 + s, round);
  }
  return out;
}

// Users who come, speak for 50 ms and leave, one after another.
std::string churningSpeakers(std::uint32_t count) {
  std::string out;
  for (std::uint32_t s = 0; s < count; ++s) {
    const std::uint32_t session = 100 + s;
    out += user(session, "Churn_" + std::to_string(s));
    for (int i = 0; i < 5; ++i) out += voice(session, i);
    out += userRemove(session);
  }
  return out;
}

// Opened by the test, waited for by a script (bounded, against a hang).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

std::string tenThousandUsers() {
  std::string out;
  for (std::uint32_t s = 2; s < 10'002; ++s) out += user(s, "User_" + std::to_string(s));
  return out;
}

// ---- the table ----

struct Case {
  std::string name;
  Script script;
  bool establishes = true;
  // The session cannot go on: one `disconnected`, with this reason ({port} stands for the
  // server's port), within the time.
  std::optional<std::string> endReason;
  std::chrono::seconds within{10};
  // A command for the viewer once the session is up (for example a channel to join).
  std::optional<Json> command;
  // What the test does once the session is up, on the sound server and with the viewer (the
  // events it reads go to `events`).
  std::function<void(PulseServer&, ViewerConnection&, std::vector<Json>& events)> onConnected;
  // Lines the log must hold, each exactly as often as given.
  std::vector<std::pair<std::string, int>> logLines;
  // Log lines the case may add beyond the bound (one per speaker and talk spurt, for example).
  int moreLogLines = 0;
  // A line that a server can repeat, bounded per burst: each occurrence is logged in full or
  // counted in a line "voice: and N more …", and not all of them are logged in full.
  struct Burst {
    std::string fullText;
    int occurrences = 0;
  };
  std::optional<Burst> burst;
};

std::vector<Case> hostileCases() {
  std::vector<Case> cases;
  const std::string oversized("\x00\x09\x00\xA0\x00\x01", 6);  // a UserState of 10 MiB + 1
  cases.push_back(
      {.name = "header announcing 10 MiB + 1",
       .script = sendThenListen(greeting() + serverSync() + oversized),
       .endReason = "",
       .logLines = {{"Murmur session lost: message of type 9 is 10485761 bytes, over the bound of "
                     "10485760",
                     1}}});
  cases.push_back({.name = "truncated frame then close",
                   .script =
                       [](HostileConnection& connection) {
                         const std::string cut = user(7, "Cut_Short").substr(0, 9);
                         connection.send(greeting() + serverSync() + cut);
                         connection.drainFor(500ms);
                         connection.close();
                       },
                   .endReason = ""});
  for (auto type : {MessageType::udpTunnel, MessageType::ping, MessageType::channelRemove,
                    MessageType::channelState, MessageType::userRemove, MessageType::userState,
                    MessageType::codecVersion}) {
    const std::string name = messageTypeName(static_cast<std::uint16_t>(type));
    cases.push_back(
        {.name = "undecodable " + name,
         .script = establishedThen(repeated(undecodableOrEmpty(type), 250)),
         .logLines = {{"voice: ignored an undecodable " + name + " message from the server", 1}}});
  }
  cases.push_back({.name = "undecodable ServerSync",
                   .script = sendThenListen(greeting() + undecodable(MessageType::serverSync)),
                   .establishes = false,
                   .endReason = "the server's ServerSync message is undecodable"});
  cases.push_back({.name = "undecodable Reject",
                   .script = sendThenListen(greeting() + undecodable(MessageType::reject)),
                   .establishes = false,
                   .endReason = "none"});
  cases.push_back(
      {.name = "voice with bad Opus lengths and for unknown sessions",
       .script = establishedThen(badVoice(), user(speakerSession, "Speaker")),
       .logLines = {{"voice: ignored an undecodable UDPTunnel message from the server", 1}}});
  cases.push_back(
      {.name = "CryptSetups with a key of 5 bytes",
       .script = establishedThen(repeated(shortKeyCryptSetup(), 50), shortKeyCryptSetup()),
       .logLines = {{"voice: the server's CryptSetup is unusable (crypt setup: key of 5 bytes, "
                     "want 16); voice stays on the TLS tunnel",
                     1}}});
  cases.push_back({.name = "more users speaking at once than are placed",
                   .script = establishedThen(allSpeaking(), manySpeakers()),
                   // Each speaker placed starts and stops speaking once.
                   .moreLogLines = 2 * static_cast<int>(maxSpeakers),
                   .burst = Case::Burst{"users are speaking already; the voice of", 36}});
  cases.push_back(
      {.name = "10,000 users",
       // One leaves after the sync, which makes room for the proof.
       .script = establishedThen(userRemove(2), tenThousandUsers()),
       .logLines = {
           {"voice: the server describes more than 4096 users; the others are left out", 1}}});
  cases.push_back(
      {.name = "users in channels that do not exist",
       .script = establishedThen(user(ownSession, "", 4242) + user(3, "", 99),
                                 user(2, "Nowhere_User", 77) + user(3, "Elsewhere_User", 88)),
       .command = Json{{"cmd", "joinChannel"}, {"channel", "Missing"}}});
  cases.push_back(
      {.name = "channels whose parents form a cycle",
       .script = establishedThen(
           channel(3, 1, "") + channel(1, 3, "A") + channel(rootChannelId, 2, ""),
           channel(1, 2, "A") + channel(2, 1, "B") + channel(3, 3, "C") + user(2, "Cycle_User", 1)),
       .command = Json{{"cmd", "joinChannel"}, {"channel", "A"}}});
  cases.push_back({.name = "a server that never sends ServerSync",
                   .script = sendThenListen(greeting()),
                   .establishes = false,
                   .endReason = "no server sync from 127.0.0.1:{port} within 10 s",
                   .within = 15s});
  cases.push_back(
      {.name = "a server that goes silent after ServerSync",
       .script = sendThenListen(greeting() + serverSync()),
       .endReason = "",
       .within = 30s,
       .logLines = {{"Murmur session lost: read: no data from the server for 20 s", 1}}});
  return cases;
}

// ---- what the test reads of the helper ----

struct ProcessFigures {
  long peakRssKiB = 0;  // the most the process ever held
  long threads = 0;
};

ProcessFigures figuresOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  ProcessFigures figures;
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "VmHWM:") fields >> figures.peakRssKiB;
    if (key == "Threads:") fields >> figures.threads;
  }
  return figures;
}

int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// The occurrences told in the log's count lines ("voice: and N more …").
int countedOccurrences(const std::string& log) {
  const std::string prefix = "voice: and ";
  int total = 0;
  for (auto at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1))
    total += std::atoi(log.c_str() + at + prefix.size());
  return total;
}

bool isDisconnected(const Json& event) {
  return event.is_object() && event.value("event", "") == "disconnected";
}

bool rosterNames(const Json& event, const std::string& name) {
  if (!event.is_object() || event.value("event", "") != "participants") return false;
  for (const auto& entry : event["users"]) {
    if (entry["name"] == name) return true;
  }
  return false;
}

class HostileServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pulse_ = new PulseServer;
    const std::string failed = pulse_->start(
        {.speakers = {{"speaker", "Test Speaker"}}, .microphones = {{"mic", "Test Mic"}}});
    ASSERT_EQ(failed, "");
  }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  static PulseServer* pulse_;
};

PulseServer* HostileServerTest::pulse_ = nullptr;

// ThreadSanitizer's shadow memory and its allocator's caches grow with every byte the helper
// touches: its peak RSS grows several times what a plain build's does for the same data kept
// (the largest case here: 17 MiB in a plain build, 75 MiB under ThreadSanitizer).
#if defined(__SANITIZE_THREAD__)
constexpr long sanitizerRssFactor = 4;
#elif defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow memory and the red zones around every allocation: the churn of
// 2,000 speakers' voices peaks at 2.3 times a plain build's growth (29 MB there).
constexpr long sanitizerRssFactor = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long sanitizerRssFactor = 4;
#else
constexpr long sanitizerRssFactor = 1;
#endif
#else
constexpr long sanitizerRssFactor = 1;
#endif

// Room for a session's audio and its bounded model; an unbounded one (a decoder or a thread
// per speaker, 10,000 users with their names, a 10 MiB message kept) goes past these.
constexpr long peakRssGrowthBoundKiB = 48 * 1024 * sanitizerRssFactor;
constexpr long threadGrowthBound = 8;
constexpr int logLineBound = 30;

void runCase(const Case& c, HostileServer& server, PulseServer& pulse) {
  HelperOptions options;
  // Keep AddressSanitizer's quarantine of freed memory small, so that RSS tells what is kept.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=16";
  HelperProcess helper;
  ViewerConnection viewer;
  ASSERT_EQ(startHelperOn(pulse, helper, viewer, options), "");
  viewer.sendJson({{"cmd", "hello"},
                   {"agentName", "Hostile_Avatar"},
                   {"agentId", "6a0c3b1e-9d2f-4e8a-b7c5-1f2e3d4c5b6a"}});
  ASSERT_FALSE(viewer.waitForEvent("ready").is_null());
  const ProcessFigures before = figuresOf(helper.pid());

  viewer.sendJson({{"cmd", "connect"}, {"host", "127.0.0.1"}, {"port", server.port()}});
  std::vector<Json> events;
  if (c.establishes) {
    ASSERT_FALSE(viewer.waitForEvent("connected", 15s, &events).is_null()) << helper.runLogText();
    if (c.command) viewer.sendJson(*c.command);
    if (c.onConnected) c.onConnected(pulse, viewer, events);
  }
  if (c.endReason) {
    Json ended = viewer.waitForEvent("disconnected", c.within, &events);
    ASSERT_FALSE(ended.is_null()) << helper.runLogText();
    events.push_back(ended);
    std::string reason = *c.endReason;
    if (auto at = reason.find("{port}"); at != std::string::npos) {
      reason.replace(at, 6, std::to_string(server.port()));
    }
    EXPECT_EQ(ended["reason"], reason);
  } else {
    // The session read on past the hostile part, and goes on.
    EXPECT_FALSE(
        viewer.waitForEvent([](const Json& e) { return rosterNames(e, proofName); }, 30s, &events)
            .is_null())
        << helper.runLogText();
  }
  const ProcessFigures during = figuresOf(helper.pid());

  // The helper answers its viewer, and no (further) `disconnected` comes.
  viewer.sendJson({{"cmd", "hello"}, {"agentName", "Hostile_Avatar"}, {"agentId", ""}});
  EXPECT_FALSE(viewer.waitForEvent("ready", 5s, &events).is_null());
  for (const auto& line : viewer.drainLines(1s))
    events.push_back(Json::parse(line, nullptr, false));
  if (!c.endReason) {
    // The session was still up: the viewer's disconnect ends it, once.
    viewer.sendJson({{"cmd", "disconnect"}});
    EXPECT_FALSE(viewer.waitForEvent("disconnected", 10s).is_null());
    for (const auto& line : viewer.drainLines(500ms))
      events.push_back(Json::parse(line, nullptr, false));
  }
  EXPECT_EQ(std::count_if(events.begin(), events.end(), isDisconnected), c.endReason ? 1 : 0);
  EXPECT_TRUE(helper.running());

  EXPECT_LT(during.peakRssKiB - before.peakRssKiB, peakRssGrowthBoundKiB)
      << "peak before " << before.peakRssKiB << " kB";
  EXPECT_LE(during.threads - before.threads, threadGrowthBound)
      << "threads before " << before.threads;
  const std::string log = helper.runLogText();
  int expectedLines = logLineBound + c.moreLogLines;
  for (const auto& [text, count] : c.logLines) {
    EXPECT_EQ(countOf(log, text), count) << text;
    expectedLines += count;
  }
  if (c.burst) {
    const int full = countOf(log, c.burst->fullText);
    EXPECT_EQ(full + countedOccurrences(log), c.burst->occurrences) << log;
    EXPECT_LT(full, c.burst->occurrences) << log;
    expectedLines += full + countOf(log, "voice: and ");
  }
  EXPECT_LE(countOf(log, "\n"), expectedLines) << log;
  // Nor does a library write a line per message to standard error.
  const std::string errors = helper.stderrText();
  EXPECT_LE(countOf(errors, "\n"), 2) << errors;
  std::cout << c.name << ": peak RSS " << before.peakRssKiB << " -> " << during.peakRssKiB
            << " kB, threads " << before.threads << " -> " << during.threads << ", "
            << countOf(log, "\n") << " log lines\n";
  helper.stop();
}

TEST_F(HostileServerTest, HelperStaysUpAndBoundedWhateverTheServerSends) {
  for (const Case& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    HostileServer server;
    ASSERT_EQ(server.start(c.script), "");
    runCase(c, server, *pulse_);
    EXPECT_EQ(server.connectionsAccepted(), 1);
  }
}

// Users who come, speak and go, 2,000 of them, while no device plays: the voices that end are
// not kept for a device that does not read.
TEST_F(HostileServerTest, UsersWhoSpeakAndLeaveWhileNoSpeakerPlaysLeaveTheHelperBounded) {
  auto speakerGone = std::make_shared<Gate>();
  const Case c{
      .name = "2,000 users who speak and leave while no speaker plays",
      .script =
          [speakerGone](HostileConnection& connection) {
            if (!connection.send(greeting() + serverSync())) return;
            if (!speakerGone->wait(60s)) return;
            if (connection.send(churningSpeakers(2000) + user(proofSession, proofName))) {
              connection.waitClientClosed(120s);
            }
          },
      .onConnected =
          [speakerGone](PulseServer& pulse, ViewerConnection& viewer, std::vector<Json>& events) {
            ASSERT_EQ(pulse.removeDevice("speaker"), "");
            const Json lost = viewer.waitForEvent(
                [](const Json& e) {
                  return e.value("event", "") == "error" &&
                         e.value("message", "").starts_with("render device: ");
                },
                15s, &events);
            EXPECT_FALSE(lost.is_null());
            speakerGone->open();
          },
      // The speaker's loss; the others' speaking, in bursts with their counts.
      .moreLogLines = 30};
  HostileServer server;
  ASSERT_EQ(server.start(c.script), "");
  runCase(c, server, *pulse_);
  EXPECT_EQ(pulse_->addSpeaker({"speaker", "Test Speaker"}), "");
}

}  // namespace
}  // namespace parlotta::voice::testing
