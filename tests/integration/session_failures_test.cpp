// The helper process when what it depends on fails, against a real Murmur and a real
// PulseAudio: a client key that needs a pass phrase, Murmur killed in the middle of a call and
// started again on the same port, and Murmur frozen so that nothing arrives any more.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "fixtures/helper_rig.h"
#include "voice_test_support.h"

namespace parlotta::voice::testing {
namespace {

using parlotta::testing::HelperRig;
using parlotta::testing::Json;
using parlotta::testing::MurmurOptions;
using parlotta::testing::PulseClientStream;
using parlotta::testing::speakerAndMicrophone;
using parlotta::testing::TempDir;
using Streams = std::vector<PulseClientStream>;

constexpr const char* avatarUuid = "3c9d2e71-5a4b-4f60-8e1d-2b7a6c5d4e3f";
constexpr const char* peerName = "Failing_Peer";

// A loud tone, 10 ms of it.
Samples toneFrame(std::size_t& phase) {
  Samples frame(480);
  for (auto& sample : frame) {
    sample = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * double(phase++) / 48000));
  }
  return frame;
}

// Writes a tone into a pipe source's FIFO in real time, 10 ms at a time, until it goes.
class MicrophoneTone {
 public:
  explicit MicrophoneTone(const std::string& fifo) {
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    thread_ = std::jthread([this](std::stop_token stop) {
      std::size_t phase = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop.stop_requested()) {
        std::this_thread::sleep_until(next);
        next += 10ms;
        const Samples frame = toneFrame(phase);
        // A full FIFO drops the frame: the source is not reading.
        [[maybe_unused]] ssize_t n = ::write(fd_, frame.data(), frame.size() * 2);
      }
    });
  }
  ~MicrophoneTone() {
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::jthread thread_;
};

// A user of the server who speaks a tone in real time until it goes or its session ends.
class SpeakingPeer {
 public:
  explicit SpeakingPeer(const DialAddress& server) : peer_(PeerClient::connect(server, peerName)) {
    if (!peer_.client) return;
    thread_ = std::jthread([this](std::stop_token stop) {
      auto sender = peer_.client->newVoiceSender();
      std::size_t phase = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop.stop_requested() && !peer_.client->ended()) {
        std::this_thread::sleep_until(next);
        next += 10ms;
        sender->send(toneFrame(phase));
      }
      sender->finish();
    });
  }
  ~SpeakingPeer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  bool connected() const { return peer_.client != nullptr; }

 private:
  PeerClient peer_;
  std::jthread thread_;
};

bool none(const Streams& streams) { return streams.empty(); }
bool one(const Streams& streams) { return streams.size() == 1; }

bool isSpeaking(const Json& event, const std::string& id, bool speaking) {
  return event["event"] == "speaking" && event["id"] == id && event["speaking"] == speaking;
}

class SessionFailuresTest : public ::testing::Test, protected HelperRig {
 protected:
  void SetUp() override {
    // The microphone says a steady tone at the pitch of the peer's, which the clean-up would
    // take for noise, or for the echo of the peer.
    ASSERT_EQ(start({.pulse = speakerAndMicrophone(),
                     .murmur = MurmurOptions{},
                     .helper = {.args = {"-echo-cancellation=false", "-noise-suppression=false"}}}),
              "");
    hello();
  }

  void hello() {
    viewer.sendJson({{"cmd", "hello"}, {"agentName", "Failure_Avatar"}, {"agentId", avatarUuid}});
    ASSERT_FALSE(viewer.waitForEvent("ready").is_null()) << helper.logText();
  }
  void connectSession() {
    viewer.sendJson({{"cmd", "connect"}, {"host", "127.0.0.1"}, {"port", murmur.port()}});
    ASSERT_FALSE(viewer.waitForEvent("connected", 20s).is_null()) << helper.logText();
  }
  // Waits for the session's end and what follows it within the quiet period; returns every
  // event from now on.
  std::vector<Json> eventsThroughTheEnd(std::chrono::milliseconds bound) {
    std::vector<Json> events;
    Json disconnected = viewer.waitForEvent("disconnected", bound, &events);
    EXPECT_FALSE(disconnected.is_null()) << helper.logText();
    if (disconnected.is_null()) return events;
    events.push_back(disconnected);
    for (const std::string& line : viewer.drainLines(2s)) events.push_back(Json::parse(line));
    return events;
  }
};

TEST_F(SessionFailuresTest, AKeyThatNeedsAPassPhraseFailsAtOnceAndNothingDials) {
  TempDir dir;
  const std::string cert = dir.path() + "/client.crt";
  const std::string key = dir.path() + "/client.key";
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
      " -passout pass:secret -days 1 -subj /CN=Failure_Avatar -keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);

  viewer.sendJson({{"cmd", "connect"},
                   {"host", "127.0.0.1"},
                   {"port", murmur.port()},
                   {"certfile", cert},
                   {"keyfile", key}});
  EXPECT_EQ(viewer.readEvent(5s),
            Json({{"event", "error"},
                  {"message",
                   "cert load: key " + key + ": the key is encrypted; give an unencrypted key"}}));
  hello();  // the helper answers the commands that follow
  for (const std::string& line : viewer.drainLines()) ADD_FAILURE() << line;
  EXPECT_EQ(helper.logText().find("dialing Murmur"), std::string::npos) << helper.logText();
}

TEST_F(SessionFailuresTest, MurmurKilledMidCallEndsTheSessionOnceAndAStartedAgainOneServes) {
  connectSession();
  MicrophoneTone microphone(pulse.fifoPath("mic"));
  ASSERT_TRUE(microphone.open());
  SpeakingPeer peer({murmur.host(), murmur.port()});
  ASSERT_TRUE(peer.connected());
  // Both ways: the own avatar speaks into the call and the peer is heard.
  ASSERT_FALSE(
      viewer.waitForEvent([](const Json& e) { return isSpeaking(e, avatarUuid, true); }, 15s)
          .is_null())
      << helper.logText();
  ASSERT_FALSE(viewer.waitForEvent([](const Json& e) { return isSpeaking(e, peerName, true); }, 15s)
                   .is_null());
  ASSERT_TRUE(pulse.waitForStreams(true, one));
  ASSERT_TRUE(pulse.waitForStreams(false, one));

  murmur.kill();
  const std::vector<Json> events = eventsThroughTheEnd(30s);
  int disconnected = 0;
  std::optional<bool> ownLast;
  std::optional<bool> peerLast;
  for (const Json& event : events) {
    if (event["event"] == "disconnected") {
      ++disconnected;
      EXPECT_EQ(event["reason"], "");
    }
    if (event["event"] != "speaking") continue;
    if (event["id"] == avatarUuid) ownLast = event["speaking"].get<bool>();
    if (event["id"] == peerName) peerLast = event["speaking"].get<bool>();
  }
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(ownLast, std::optional<bool>(false));
  EXPECT_EQ(peerLast, std::optional<bool>(false));
  EXPECT_TRUE(pulse.waitForStreams(true, none));
  EXPECT_TRUE(pulse.waitForStreams(false, none));

  // With no session, a channel asked for is not joined: the answer to the next command comes
  // and nothing before it.
  viewer.sendJson({{"cmd", "joinChannel"}, {"channel", "Lobby"}});
  viewer.sendJson({{"cmd", "noSuchCommand"}});
  std::vector<Json> before;
  EXPECT_FALSE(viewer.waitForEvent("error", 5s, &before).is_null());
  EXPECT_EQ(before, std::vector<Json>{});

  ASSERT_EQ(murmur.restart(), "");
  connectSession();
  EXPECT_TRUE(pulse.waitForStreams(true, one));
  EXPECT_TRUE(pulse.waitForStreams(false, one));
  viewer.sendJson({{"cmd", "disconnect"}});
  EXPECT_FALSE(viewer.waitForEvent("disconnected", 10s).is_null());
}

TEST_F(SessionFailuresTest, MurmurFrozenEndsTheSessionWithinTheReadBound) {
  connectSession();
  ASSERT_TRUE(pulse.waitForStreams(true, one));
  murmur.freeze();
  hello();  // the helper goes on answering meanwhile
  const std::vector<Json> events = eventsThroughTheEnd(readBound + 10s);
  murmur.thaw();
  int disconnected = 0;
  for (const Json& event : events) disconnected += event["event"] == "disconnected";
  EXPECT_EQ(disconnected, 1);
  EXPECT_TRUE(helper.waitForLog("voice: session ended: read: no data from the server for 20 s"))
      << helper.logText();
  EXPECT_TRUE(pulse.waitForStreams(true, none));
  EXPECT_TRUE(pulse.waitForStreams(false, none));
}

}  // namespace
}  // namespace parlotta::voice::testing
