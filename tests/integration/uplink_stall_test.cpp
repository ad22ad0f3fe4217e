// The helper when the voice server stops reading what it sends, with its voice on the TLS
// tunnel: the server side of the relay reads nothing more from the helper while it still
// forwards everything the server sends. The helper goes on playing the others' voice and
// answering the viewer, and its own voice is dropped (and the drop logged), not queued without
// bound; once the server reads again, the drop's count is logged and the session goes on.
#include <atomic>
#include <cmath>
#include <thread>

#include "fixtures/helper_rig.h"
#include "fixtures/net_relay.h"
#include "voice_test_support.h"

namespace parlotta::voice::testing {
namespace {

using parlotta::testing::MurmurOptions;
using parlotta::testing::NetRelay;
using parlotta::testing::PulseServer;
using parlotta::testing::speakerAndMicrophone;
using Clock = std::chrono::steady_clock;

constexpr const char* helperName = "Stall_Avatar";
constexpr const char* probeName = "Stall_Probe";
constexpr const char* stallLine =
    "voice over the TLS tunnel: the server is not taking data; voice older than 200 ms is "
    "dropped until it does";
constexpr const char* drainedLine = "voice over the TLS tunnel: the server takes data again; ";

std::vector<std::int16_t> tone(double hertz) {
  std::vector<std::int16_t> samples(480);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hertz * double(i) / 48000));
  }
  return samples;
}

// A tone fed into the helper's microphone at the real-time rate, on a thread of its own.
class MicrophoneFeed {
 public:
  MicrophoneFeed(const PulseServer& pulse, std::string name)
      : thread_([&pulse, name = std::move(name)](std::stop_token stop) {
          const auto frame = tone(440);
          for (auto next = Clock::now(); !stop.stop_requested(); next += 10ms) {
            std::this_thread::sleep_until(next);
            pulse.feedMicrophone(name, frame);
          }
        }) {}

 private:
  std::jthread thread_;
};

// Counts the voice packets of one sender.
class VoiceCounter final : public AudioHandler {
 public:
  explicit VoiceCounter(std::uint32_t sender) : sender_(sender) {}
  void onVoice(const ReceivedVoice& frame) override {
    if (frame.sender == sender_) ++packets_;
  }
  void onVoiceIdentity(std::uint32_t, std::string_view) override {}
  void onVoiceEnd(std::uint32_t) override {}
  void onVoiceEndAll() override {}
  AudioSchedule onTimer(TimePoint) override { return {}; }
  int packets() const { return packets_.load(); }

 private:
  const std::uint32_t sender_;
  std::atomic<int> packets_{0};
};

// The probe speaks for a second, in 10 ms frames. One sender for every talk spurt, as its
// packets' sequence runs on.
void speak(VoiceSender& sender) {
  const auto frame = tone(300);
  auto next = Clock::now();
  for (const auto end = next + 1s; next < end; next += 10ms) {
    std::this_thread::sleep_until(next);
    sender.send(frame);
  }
  sender.finish();
}

std::function<bool(const parlotta::testing::Json&)> speakingOf(const std::string& id,
                                                               bool speaking) {
  return [id, speaking](const parlotta::testing::Json& e) {
    return e["event"] == "speaking" && e["id"] == id && e["speaking"] == speaking;
  };
}

TEST(UplinkStall, TheHelperPlaysAndAnswersWhileItsTunnelledVoiceIsDroppedAndLogged) {
  parlotta::testing::HelperRigSetup setup{speakerAndMicrophone(), MurmurOptions{}, {}};
  setup.helper.env["PARLOTTA_VOICE_UDP"] = "0";
  parlotta::testing::HelperRig rig;
  ASSERT_EQ(rig.start(setup), "");
  auto& [pulse, murmur, helper, viewer] = rig;
  NetRelay relay;
  ASSERT_EQ(relay.start(murmur.port()), "");
  relay.setUplinkBuffer(8192);
  viewer.sendJson({{"cmd", "hello"}, {"agentName", helperName}, {"agentId", ""}});
  ASSERT_FALSE(viewer.waitForEvent("ready").is_null());
  viewer.sendJson({{"cmd", "connect"}, {"host", "127.0.0.1"}, {"port", relay.port()}});
  ASSERT_FALSE(viewer.waitForEvent("connected", 15s).is_null()) << helper.runLogText();

  PeerClient probe = PeerClient::connect({murmur.host(), murmur.port()}, probeName);
  ASSERT_TRUE(probe.client);
  ASSERT_TRUE(probe.waitForUser(helperName, [](const auto& user) { return user.has_value(); }));
  auto heard = std::make_shared<VoiceCounter>(probe.userNamed(helperName)->session);
  probe.listen(heard);

  // The helper speaks; its voice reaches the probe through the tunnel.
  MicrophoneFeed microphone(pulse, "mic");
  ASSERT_TRUE(eventually([&] { return heard->packets() > 50; }, 15s))
      << "the probe heard none of the helper's voice\n"
      << helper.runLogText();

  // The server side stops reading the helper; its voice soon finds no room and is dropped.
  relay.setUplinkHeld(true);
  ASSERT_TRUE(helper.waitForLog(stallLine, 20s)) << helper.runLogText();

  // Meanwhile the helper plays the probe's every talk spurt and answers the viewer.
  auto sender = probe.client->newVoiceSender();
  ASSERT_TRUE(sender);
  for (int spurt = 0; spurt < 3; ++spurt) {
    SCOPED_TRACE(spurt);
    speak(*sender);
    EXPECT_FALSE(viewer.waitForEvent(speakingOf(probeName, true), 10s).is_null())
        << helper.runLogText();
    EXPECT_FALSE(viewer.waitForEvent(speakingOf(probeName, false), 10s).is_null());
    viewer.sendJson({{"cmd", "hello"}, {"agentName", helperName}, {"agentId", ""}});
    EXPECT_FALSE(viewer.waitForEvent("ready").is_null());
  }

  // Reading again, the server takes what was kept; the drop's count is logged and the session
  // goes on, the helper's voice reaching the probe again.
  relay.setUplinkHeld(false);
  EXPECT_TRUE(helper.waitForLog(drainedLine, 30s)) << helper.runLogText();
  const int before = heard->packets();
  EXPECT_TRUE(eventually([&] { return heard->packets() > before + 50; }, 15s))
      << helper.runLogText();
  const std::string log = helper.runLogText();
  EXPECT_EQ(log.find("session ended"), std::string::npos) << log;
  EXPECT_EQ(log.find(stallLine), log.rfind(stallLine)) << "one stall, logged once\n" << log;
}

}  // namespace
}  // namespace parlotta::voice::testing
