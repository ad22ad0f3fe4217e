// The helper's voice over UDP against a real Murmur, through a relay that can block UDP: voice
// goes both ways in encrypted datagrams (as Murmur's UserStats for the helper show), falls
// back to the TLS tunnel when UDP is blocked, and returns to UDP when it is open again.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "fixtures/helper_rig.h"
#include "fixtures/net_relay.h"
#include "voice/framing.h"
#include "voice_test_support.h"

namespace parlotta::voice::testing {
namespace {

using parlotta::testing::HelperRig;
using parlotta::testing::MurmurOptions;
using parlotta::testing::NetRelay;
using parlotta::testing::speakerAndMicrophone;
using Clock = std::chrono::steady_clock;

constexpr const char* helperName = "Udp_Avatar";
constexpr const char* toUdp = "voice over UDP";
constexpr const char* toTunnel = "voice over the TLS tunnel: no UDP reply for 5 s";
// 2 s of speech are 200 frames of 10 ms; the pings add one datagram a second.
constexpr auto speechLength = 2s;
constexpr std::uint32_t speechDatagrams = 150;

// A tone written into a pipe source's FIFO at the real-time rate, 10 ms at a time, while the
// flag holds (or for the length given), on a thread of its own.
class Microphone {
 public:
  explicit Microphone(std::string fifo) : fifo_(std::move(fifo)) {}
  ~Microphone() { stop(); }
  void start() {
    talking_ = true;
    thread_ = std::jthread([this] { run(); });
  }
  void stop() {
    talking_ = false;
    if (thread_.joinable()) thread_.join();
  }
  void say(std::chrono::milliseconds length) {
    start();
    std::this_thread::sleep_for(length);
    stop();
  }

 private:
  void run() {
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << fifo_;
    std::vector<std::int16_t> chunk(480);
    for (std::size_t i = 0; i < chunk.size(); ++i)
      chunk[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * double(i) / 48000));
    auto next = Clock::now();
    while (talking_) {
      std::this_thread::sleep_until(next);
      next += 10ms;
      [[maybe_unused]] auto written = ::write(fd, chunk.data(), chunk.size() * 2);
    }
    ::close(fd);
  }
  std::string fifo_;
  std::atomic<bool> talking_{false};
  std::jthread thread_;
};

// Counts the voice packets a client receives from one sender, with the time of the last.
class VoiceCounter final : public AudioHandler {
 public:
  explicit VoiceCounter(std::uint32_t sender) : sender_(sender) {}
  void onVoice(const ReceivedVoice& frame) override {
    if (frame.sender != sender_) return;
    std::lock_guard lock(mutex_);
    ++count_;
    last_ = Clock::now();
  }
  void onVoiceIdentity(std::uint32_t, std::string_view) override {}
  void onVoiceEnd(std::uint32_t) override {}
  void onVoiceEndAll() override {}
  AudioSchedule onTimer(TimePoint) override { return {}; }

  // True once a packet came after `since`.
  bool heardAfter(Clock::time_point since) const {
    std::lock_guard lock(mutex_);
    return count_ > 0 && last_ > since;
  }

 private:
  const std::uint32_t sender_;
  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;
  Clock::time_point last_{};
};

// A bare Mumble connection that asks Murmur for a user's statistics: Murmur's own count of the
// user's datagrams that decrypted (from_client) and what the user reports in its Ping
// (from_server).
class StatsProbe {
 public:
  std::string connect(const DialAddress& server) {
    auto tls = TlsContext::create("", "");
    if (!tls) return tls.error().message();
    auto opened = TlsConnection::open(server, *tls, Clock::now() + 10s, {}, {});
    if (!opened) return opened.error().message();
    connection_ = std::move(*opened);
    MumbleProto::Version version;
    version.set_version(0x010300);
    MumbleProto::Authenticate authenticate;
    authenticate.set_username("Stats_Probe");
    authenticate.set_opus(true);  // else Murmur would switch every client away from Opus
    write(MessageType::version, version);
    write(MessageType::authenticate, authenticate);
    return next(MessageType::serverSync) ? "" : "no ServerSync for the probe";
  }

  std::optional<MumbleProto::UserStats> statsOf(std::uint32_t session) {
    MumbleProto::Ping ping;  // keeps the probe's own session alive
    write(MessageType::ping, ping);
    MumbleProto::UserStats ask;
    ask.set_session(session);
    ask.set_stats_only(false);
    write(MessageType::userStats, ask);
    for (;;) {
      auto frame = next(MessageType::userStats);
      if (!frame) return std::nullopt;
      MumbleProto::UserStats stats;
      if (stats.ParseFromString(frame->payload) && stats.session() == session) return stats;
    }
  }

 private:
  void write(MessageType type, const google::protobuf::MessageLite& message) {
    connection_->write(encodeFrame(static_cast<std::uint16_t>(type), message.SerializeAsString()));
  }
  // The next message of that type; the others (voice the probe hears over TCP among them) are
  // passed over.
  std::optional<Frame> next(MessageType type) {
    const auto deadline = Clock::now() + 10s;
    std::array<std::uint8_t, 16384> buffer{};
    for (;;) {
      while (auto frame = reader_.next()) {
        if (!frame->has_value()) break;
        if ((*frame)->type == static_cast<std::uint16_t>(type)) return std::move(**frame);
      }
      auto read = connection_->readUntil(buffer, deadline);
      if (!read || !*read || **read == 0) return std::nullopt;
      reader_.append(std::span(buffer.data(), **read));
    }
  }
  std::unique_ptr<TlsConnection> connection_;
  FrameReader reader_;
};

std::string countsText(const MumbleProto::UserStats& stats) {
  return "from_client good " + std::to_string(stats.from_client().good()) + ", from_server good " +
         std::to_string(stats.from_server().good()) + ", udp_packets " +
         std::to_string(stats.udp_packets());
}

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class VoiceUdpTest : public ::testing::Test, protected HelperRig {
 protected:
  void SetUp() override {
    ASSERT_EQ(start({.pulse = speakerAndMicrophone(), .murmur = MurmurOptions{}}), "");
    ASSERT_EQ(relay.start(murmur.port()), "");
    viewer.sendJson({{"cmd", "hello"}, {"agentName", helperName}, {"agentId", ""}});
    ASSERT_FALSE(viewer.waitForEvent("ready").is_null());
    viewer.sendJson({{"cmd", "connect"}, {"host", "127.0.0.1"}, {"port", relay.port()}});
    ASSERT_FALSE(viewer.waitForEvent("connected", 15s).is_null()) << helper.runLogText();
    ASSERT_TRUE(pulse.waitForStreams(false, [](const auto& s) { return s.size() == 1; }));

    peer = PeerClient::connect({murmur.host(), murmur.port()}, "Udp_Peer");
    ASSERT_TRUE(peer.client);
    ASSERT_TRUE(peer.waitForUser(helperName, [](const auto& user) { return user.has_value(); }));
    helperSession = peer.userNamed(helperName)->session;
    heardByPeer = std::make_shared<VoiceCounter>(helperSession);
    peer.listen(heardByPeer);
    ASSERT_EQ(probe.connect({murmur.host(), murmur.port()}), "");
  }

  MumbleProto::UserStats stats() {
    auto found = probe.statsOf(helperSession);
    EXPECT_TRUE(found) << "no UserStats for the helper";
    return found.value_or(MumbleProto::UserStats{});
  }

  // Speaks into the helper's microphone and returns how many more of its datagrams Murmur
  // decrypted meanwhile.
  std::uint32_t datagramsWhileSpeaking() {
    const auto before = stats().from_client().good();
    Microphone(pulse.fifoPath("mic")).say(speechLength);
    std::this_thread::sleep_for(300ms);  // the last frames on their way
    return stats().from_client().good() - before;
  }

  // The peer speaks for the length given, in 10 ms frames.
  void peerSays(std::chrono::milliseconds length) {
    auto sender = peer.client->newVoiceSender();
    ASSERT_TRUE(sender);
    std::vector<std::int16_t> tone(480);
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 300 * double(i) / 48000));
    auto next = Clock::now();
    for (auto end = next + length; next < end; next += 10ms) {
      std::this_thread::sleep_until(next);
      sender->send(tone);
    }
    sender->finish();
  }

  NetRelay relay;
  PeerClient peer;
  StatsProbe probe;
  std::uint32_t helperSession = 0;
  std::shared_ptr<VoiceCounter> heardByPeer;
};

TEST_F(VoiceUdpTest, VoiceGoesBothWaysOverUdpFallsBackToTheTunnelWhenBlockedAndReturns) {
  ASSERT_TRUE(helper.waitForLog(toUdp, 10s)) << helper.runLogText();

  // The helper's voice reaches Murmur in datagrams that decrypt, and the peer hears it.
  const auto speechStart = Clock::now();
  EXPECT_GE(datagramsWhileSpeaking(), speechDatagrams) << countsText(stats());
  EXPECT_TRUE(heardByPeer->heardAfter(speechStart));

  // The peer's voice reaches the helper in datagrams: the helper's Ping reports their good
  // decrypts (at the next Ping, within 5 s).
  const auto reportedBefore = stats().from_server().good();
  peerSays(speechLength);
  EXPECT_TRUE(eventually(
      [&] {
        std::this_thread::sleep_for(200ms);
        return stats().from_server().good() - reportedBefore >= speechDatagrams;
      },
      8s))
      << countsText(stats());
  const MumbleProto::UserStats reported = stats();
  EXPECT_GT(reported.udp_packets(), 0u);  // answered UDP pings
  EXPECT_GT(reported.tcp_packets(), 0u);  // answered TCP pings

  // UDP blocked: the helper keeps speaking, and within 6 s its voice reaches the peer over
  // the tunnel again.
  Microphone microphone(pulse.fifoPath("mic"));
  microphone.start();
  const auto blocked = Clock::now();
  relay.setUdpBlocked(true);
  const auto stale = blocked + 1s;  // datagrams already under way are heard before this
  EXPECT_TRUE(eventually([&] { return heardByPeer->heardAfter(stale); }, 6s))
      << helper.runLogText();
  EXPECT_TRUE(helper.waitForLog(toTunnel, 1s)) << helper.runLogText();
  microphone.stop();

  // Open again: voice returns to UDP once a ping is answered.
  relay.setUdpBlocked(false);
  EXPECT_TRUE(eventually([&] { return occurrences(helper.runLogText(), toUdp) == 2; }, 5s))
      << helper.runLogText();
  EXPECT_GE(datagramsWhileSpeaking(), speechDatagrams) << countsText(stats());
  // One line per change of path, and none per packet.
  const std::string log = helper.runLogText();
  EXPECT_EQ(occurrences(log, "voice over"), 3) << log;
}

}  // namespace
}  // namespace parlotta::voice::testing
