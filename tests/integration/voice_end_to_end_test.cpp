// Voice both ways through the whole chain: speech written into one helper's virtual
// microphone (a pipe source) travels through a real Murmur and comes out of another helper's
// virtual speaker (a pipe sink), while the `speaking` events on both control sockets tell who
// spoke. Every helper has a sound server of its own (PulseAudio, or PipeWire for the cases
// that run on both); one Murmur serves all cases.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/audio_format.h"
#include "fixtures/helper_process.h"
#include "fixtures/murmur.h"
#include "fixtures/sound_server.h"
#include "fixtures/speech.h"
#include "fixtures/voice_party.h"
#include "mumble.pb.h"
#include "voice/client.h"
#include "voice/voice_packet.h"

namespace parlotta::testing {
namespace {

constexpr std::size_t kRate = sampleRate;
constexpr std::size_t kWindow = frameSamples;  // one envelope point per 10 ms
// The envelope correlation that speech carried through the chain must reach. Speech through
// Opus and both sound servers scores well above 0.9; silence scores 0 and noise near 0.
constexpr double kHeard = 0.7;
// Peak amplitude below which a speaker's output counts as silent (Opus of digital silence
// decodes to exact zeros; speech peaks in the thousands).
constexpr int kSilent = 200;

Samples speech(const std::string& phrase) { return parlotta::testing::spokenPhrase(phrase); }

double seconds(const Samples& samples) { return static_cast<double>(samples.size()) / kRate; }

using parlotta::testing::envelope;

int peak(const Samples& samples) {
  int most = 0;
  for (std::int16_t s : samples) most = std::max(most, std::abs(int(s)));
  return most;
}

// Seconds from the first to the last 10 ms window whose RMS passes a speech-like level.
double audibleSpan(const Samples& samples) {
  const std::vector<double> e = envelope(samples);
  std::ptrdiff_t first = -1, last = -1;
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (e[i] <= 300) continue;
    if (first < 0) first = std::ptrdiff_t(i);
    last = std::ptrdiff_t(i);
  }
  return first < 0 ? 0 : double(last - first + 1) * kWindow / kRate;
}

const char* kAliceId = "a11ce000-0000-4000-8000-00000000000a";
const char* kBobId = "b0b00000-0000-4000-8000-00000000000b";
const char* kCarolId = "ca201000-0000-4000-8000-00000000000c";

const std::string kAlicePhrase = "the quick brown fox jumps over the lazy dog";
const std::string kCarolPhrase = "seven silver swans swam silently seaward";

class VoiceEndToEndTest : public MurmurSuite<::testing::Test> {
 protected:
  void SetUp() override {
    ASSERT_NE(murmur_, nullptr);
    ASSERT_FALSE(speech(kAlicePhrase).empty()) << "espeak-ng or sox failed";
    ASSERT_EQ(alice.start(murmur_->port(), serverKind(), talkerSetup()), "");
    ASSERT_EQ(bob.start(murmur_->port(), serverKind()), "");
    ASSERT_TRUE(bob.knows(alice));
    alice.sound().settle();
    bob.sound().settle();
  }

  // Waits until the speaker has played the utterance and a little of what follows it.
  static void waitForPlayback(Party& listener, double utteranceSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    const auto wanted = std::size_t((utteranceSeconds + 1.5) * kRate);
    while (std::chrono::steady_clock::now() < deadline) {
      const Samples heard = listener.speaker().played();
      if (heard.size() >= wanted && audibleSpan(heard) > 0) {
        // Speech seen: let the rest of it and its trail play out.
        std::this_thread::sleep_for(std::chrono::milliseconds(int(utteranceSeconds * 1000) + 1500));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The kind of sound server every party of the test has.
  virtual std::string serverKind() const { return "pulseaudio"; }
  // How the parties who talk in the test are set up.
  virtual PartySetup talkerSetup() const { return {}; }

  Party alice{"Alice_Speaker", kAliceId};
  Party bob{"Bob_Listener", kBobId};
};

// The cases whose sound goes through what a desktop's server decides, against each server.
class VoiceOnEachServerTest : public VoiceEndToEndTest,
                              public ::testing::WithParamInterface<std::string> {
 protected:
  std::string serverKind() const override { return GetParam(); }
};

TEST_P(VoiceOnEachServerTest, SpeechIntoOneMicrophoneComesOutOfTheOtherSpeakerAndBothReportIt) {
  const Samples spoken = speech(kAlicePhrase);
  const std::size_t aliceFrom = alice.events().mark();
  const std::size_t bobFrom = bob.events().mark();
  bob.speaker().clear();
  alice.microphone().say(spoken);
  waitForPlayback(bob, seconds(spoken));

  const Samples heard = bob.speaker().played();
  EXPECT_GT(heardCorrelation(spoken, heard), kHeard)
      << "heard " << seconds(heard) << " s, peak " << peak(heard);
  EXPECT_FALSE(alice.events().waitFor(speakingOf(kAliceId, true), aliceFrom).is_null())
      << alice.helper().logText();
  const std::size_t bobSpeaking = bob.events().mark();
  EXPECT_FALSE(bob.events().waitFor(speakingOf(kAliceId, true), bobFrom).is_null())
      << bob.helper().logText();
  // Alice's microphone has gone quiet and she sends nothing more: Bob still hears that she
  // stopped, with level 0.
  const Json stopped = bob.events().waitFor(speakingOf(kAliceId, false), bobFrom);
  ASSERT_FALSE(stopped.is_null()) << bob.helper().logText();
  EXPECT_EQ(stopped["level"], 0);
  for (const Json& e : bob.events().since(bobSpeaking)) {
    EXPECT_NE(e["event"], "error") << e.dump();
  }
}

TEST_F(VoiceEndToEndTest, MutedMicrophoneReachesNobodyAndItsOwnerIsNotSpeaking) {
  alice.send({{"cmd", "setMute"}, {"muted", true}});
  ASSERT_TRUE(alice.helper().waitForLog("mic StopSource (muted)"));
  const Samples spoken = speech(kAlicePhrase);
  const std::size_t aliceFrom = alice.events().mark();
  const std::size_t bobFrom = bob.events().mark();
  bob.speaker().clear();
  alice.microphone().say(spoken);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // what would be on its way

  const Samples heard = bob.speaker().played();
  EXPECT_GT(heard.size(), spoken.size()) << "the speaker did not play on";
  EXPECT_LT(peak(heard), kSilent);
  for (const Json& e : bob.events().since(bobFrom)) {
    EXPECT_FALSE(e["event"] == "speaking" && e["id"] == kAliceId) << e.dump();
  }
  for (const Json& e : alice.events().since(aliceFrom)) {
    EXPECT_FALSE(speakingOf(kAliceId, true)(e)) << e.dump();
  }

  // Unmuted, the same microphone is heard again.
  alice.send({{"cmd", "setMute"}, {"muted", false}});
  ASSERT_TRUE(alice.helper().waitForLog("MIC TRANSMITTING (unmuted, StartSource ok)"));
  bob.speaker().clear();
  alice.microphone().say(spoken);
  waitForPlayback(bob, seconds(spoken));
  EXPECT_GT(heardCorrelation(spoken, bob.speaker().played()), kHeard);
}

TEST_F(VoiceEndToEndTest, UserVolumeZeroSilencesThatUserWhileTheSpeakingReportsGoOn) {
  bob.send({{"cmd", "setUserVolume"}, {"id", kAliceId}, {"gain", 0}});
  ASSERT_TRUE(bob.settled());
  const Samples spoken = speech(kAlicePhrase);
  const std::size_t bobFrom = bob.events().mark();
  bob.speaker().clear();
  alice.microphone().say(spoken);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const Samples heard = bob.speaker().played();
  EXPECT_GT(heard.size(), spoken.size()) << "the speaker did not play on";
  EXPECT_LT(peak(heard), kSilent);
  const Json speaking = bob.events().waitFor(speakingOf(kAliceId, true), bobFrom);
  ASSERT_FALSE(speaking.is_null()) << bob.helper().logText();
  EXPECT_GE(speaking["level"].get<double>(), 0.15);
  EXPECT_FALSE(bob.events().waitFor(speakingOf(kAliceId, false), bobFrom).is_null());

  // The gain is Alice's alone: back to 1, she is heard again.
  bob.send({{"cmd", "setUserVolume"}, {"id", kAliceId}, {"gain", 1}});
  ASSERT_TRUE(bob.settled());
  bob.speaker().clear();
  alice.microphone().say(spoken);
  waitForPlayback(bob, seconds(spoken));
  EXPECT_GT(heardCorrelation(spoken, bob.speaker().played()), kHeard);
}

// Two talk at once into one listener's mix. Their microphones hear no speaker, and their
// helpers cancel no echo: an echo canceller that has not yet heard the far end takes much of
// a talker's voice out while the other's voice plays (at the start of a call, when both talk
// at once; the echo cancellation tests cover double talk), and this is about the mix.
class MixOnEachServerTest : public VoiceOnEachServerTest {
 protected:
  PartySetup talkerSetup() const override { return {.helperArgs = {"-echo-cancellation=false"}}; }
};

TEST_P(MixOnEachServerTest, TwoSpeakersAtOnceAreMixedNotQueued) {
  Party carol{"Carol_Speaker", kCarolId};
  ASSERT_EQ(carol.start(murmur_->port(), serverKind(), talkerSetup()), "");
  ASSERT_TRUE(bob.knows(carol));
  carol.sound().settle();
  const Samples aliceSays = speech(kAlicePhrase);
  const Samples carolSays = speech(kCarolPhrase);
  ASSERT_FALSE(carolSays.empty());
  const double longest = std::max(seconds(aliceSays), seconds(carolSays));
  const std::size_t bobFrom = bob.events().mark();
  bob.speaker().clear();
  carol.microphone().sayInBackground(carolSays);
  alice.microphone().say(aliceSays);
  carol.microphone().stop();
  waitForPlayback(bob, longest);

  const Samples heard = bob.speaker().played();
  EXPECT_FALSE(bob.events().waitFor(speakingOf(kAliceId, true), bobFrom).is_null());
  EXPECT_FALSE(bob.events().waitFor(speakingOf(kCarolId, true), bobFrom).is_null());
  // Played one after the other, the two would last about twice as long.
  const double span = audibleSpan(heard);
  EXPECT_GT(span, 0.7 * longest);
  EXPECT_LT(span, 1.4 * longest) << "two voices at once lasted " << span << " s";
  // Both are in the mix: each utterance still shapes what was heard.
  EXPECT_GT(heardCorrelation(aliceSays, heard), 0.4);
  EXPECT_GT(heardCorrelation(carolSays, heard), 0.4);
}

// A process's threads and open descriptors.
struct ProcessFigures {
  long threads = 0;
  long descriptors = 0;
  bool operator==(const ProcessFigures&) const = default;
};

ProcessFigures figuresOf(pid_t pid) {
  ProcessFigures figures;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) figures.threads = std::stol(line.substr(8));
  }
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fds.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++figures.descriptors;
    }
    ::closedir(dir);
  }
  return figures;
}

std::function<bool(const Json&)> errorStartingWith(const std::string& prefix) {
  return [prefix](const Json& e) {
    return e["event"] == "error" && e.value("message", "").starts_with(prefix);
  };
}

// Alice's sound server restarts mid-call (killed by its pid, then started again at the same
// address with the same devices, as a desktop's does after an update or a crash): her viewer
// hears of it once per direction, and without any command from it voice flows both ways
// again, with the helper's threads and descriptors as they were.
TEST_P(VoiceOnEachServerTest, SoundServerThatRestartsMidCallIsFollowedWithoutAViewerCommand) {
  const Samples spoken = speech(kAlicePhrase);
  ASSERT_TRUE(alice.knows(bob));
  const ProcessFigures before = figuresOf(alice.helper().pid());
  const std::size_t from = alice.events().mark();

  alice.sound().kill();
  const Json captureLost = alice.events().waitFor(
      errorStartingWith("capture device: capture device \"Default\" stopped: "), from);
  const Json renderLost = alice.events().waitFor(
      errorStartingWith("render device: playback device \"Default\" stopped: "), from);
  EXPECT_FALSE(captureLost.is_null()) << alice.helper().logText();
  EXPECT_FALSE(renderLost.is_null()) << alice.helper().logText();
  ASSERT_EQ(alice.sound().startAgain(), "");
  ASSERT_TRUE(alice.sound().waitForStreams(false, [](const auto& s) { return s.size() == 1; }))
      << alice.helper().logText();
  ASSERT_TRUE(alice.sound().waitForStreams(true, [](const auto& s) { return s.size() == 1; }))
      << alice.helper().logText();
  alice.sound().settle();

  // Alice to Bob, then Bob to Alice.
  bob.speaker().clear();
  alice.microphone().say(spoken);
  waitForPlayback(bob, seconds(spoken));
  EXPECT_GT(heardCorrelation(spoken, bob.speaker().played()), kHeard) << alice.helper().logText();
  alice.speaker().clear();
  bob.microphone().say(spoken);
  waitForPlayback(alice, seconds(spoken));
  EXPECT_GT(heardCorrelation(spoken, alice.speaker().played()), kHeard) << alice.helper().logText();

  int errors = 0;
  for (const Json& e : alice.events().since(from)) errors += e["event"] == "error" ? 1 : 0;
  EXPECT_EQ(errors, 2);
  EXPECT_TRUE(alice.helper().waitForLog("capture device back after "));
  EXPECT_TRUE(alice.helper().waitForLog("playback device back after "));
  // The lost connection's thread and descriptors went with it.
  EXPECT_EQ(figuresOf(alice.helper().pid()), before)
      << "threads " << before.threads << ", descriptors " << before.descriptors << " before";
}

INSTANTIATE_TEST_SUITE_P(Servers, VoiceOnEachServerTest, ::testing::ValuesIn(soundServerKinds()),
                         SoundServerKindName());
INSTANTIATE_TEST_SUITE_P(Servers, MixOnEachServerTest, ::testing::ValuesIn(soundServerKinds()),
                         SoundServerKindName());

// The power of one frequency in the samples (Goertzel), per sample.
double tonePower(const Samples& samples, double frequency) {
  const double coefficient = 2 * std::cos(2 * M_PI * frequency / kRate);
  double previous = 0, beforePrevious = 0;
  for (const std::int16_t sample : samples) {
    const double current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  const double power = previous * previous + beforePrevious * beforePrevious -
                       coefficient * previous * beforePrevious;
  return samples.empty() ? 0 : power / double(samples.size() * samples.size());
}

TEST_F(VoiceEndToEndTest, EightSpeakersAtOnceAreAllHeardInTheMixAndReportedSpeakingThenSilent) {
  std::vector<std::unique_ptr<ToneSpeaker>> speakers;
  for (int i = 0; i < 8; ++i) {
    const std::string uuid = "0c7e0000-0000-4000-8000-00000000000" + std::to_string(i);
    speakers.push_back(
        std::make_unique<ToneSpeaker>(voice::DialAddress{murmur_->host(), murmur_->port()},
                                      "Tone_" + std::to_string(i), uuid, 400.0 + 200.0 * i));
    ASSERT_EQ(speakers.back()->error(), "");
  }
  for (const auto& speaker : speakers) {
    ASSERT_FALSE(bob.events()
                     .waitFor([&](const Json& e) {
                       if (e["event"] != "participants") return false;
                       for (const Json& user : e["users"]) {
                         if (user["id"] == speaker->uuid()) return true;
                       }
                       return false;
                     })
                     .is_null())
        << speaker->uuid() << " never listed: " << bob.helper().logText();
  }
  const std::size_t bobFrom = bob.events().mark();
  bob.speaker().clear();
  {
    std::vector<std::jthread> voices;
    for (auto& speaker : speakers)
      voices.emplace_back([&speaker] { speaker->say(std::chrono::seconds(2)); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const Samples heard = bob.speaker().played();
  // Every tone is in the mix, far above what lies between two of them.
  const double between = tonePower(heard, 500.0);
  for (const auto& speaker : speakers) {
    EXPECT_GT(tonePower(heard, speaker->frequency()), 20 * between)
        << speaker->frequency() << " Hz from " << speaker->uuid();
  }
  for (const auto& speaker : speakers) {
    EXPECT_FALSE(bob.events().waitFor(speakingOf(speaker->uuid(), true), bobFrom).is_null())
        << speaker->uuid();
    EXPECT_FALSE(bob.events().waitFor(speakingOf(speaker->uuid(), false), bobFrom).is_null())
        << speaker->uuid();
  }
}

// A test client in the helpers' world (their plugin context) that keeps the position carried
// by each voice packet of the user it watches.
class PositionProbe final : public voice::AudioHandler {
 public:
  PositionProbe(const voice::DialAddress& server, std::string watched)
      : watched_(std::move(watched)) {
    MumbleProto::UserState state;
    state.set_plugin_context(std::string(voice::worldContext));
    client_ = dialWithOwnState(server, "Position_Probe", state, error_);
    if (!client_) return;
    // Murmur has taken the context once it echoes the comment that follows it.
    state.clear_plugin_context();
    state.set_comment("probe ready");
    client_->writeUserState(state);
    const auto start = std::chrono::steady_clock::now();
    while (!client_->withModel(
        [](const voice::Model& model) { return model.ownUser()->comment == "probe ready"; })) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
        error_ = "Murmur never echoed the probe's comment";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    link_ = client_->attachAudioHandler(*this);
  }
  ~PositionProbe() override {
    if (!client_) return;
    if (link_) client_->detachAudioHandler(*link_);
    client_->disconnect();
    client_->waitEnded();
  }
  const std::string& error() const { return error_; }

  // The positions of the watched user's packets so far, one per packet.
  std::vector<std::optional<WorldVector>> positions() const {
    std::lock_guard lock(mutex_);
    return positions_;
  }
  // Waits until the watched user's packets from the `from`th on satisfy the condition.
  bool waitFor(std::size_t from,
               const std::function<bool(std::span<const std::optional<WorldVector>>)>& holds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(15), [&] {
      return positions_.size() >= from && holds(std::span(positions_).subspan(from));
    });
  }

  void onVoice(const voice::ReceivedVoice& packet) override {
    if (packet.id != watched_) return;
    {
      std::lock_guard lock(mutex_);
      positions_.push_back(packet.position);
    }
    changed_.notify_all();
  }
  void onVoiceIdentity(std::uint32_t, std::string_view) override {}
  void onVoiceEnd(std::uint32_t) override {}
  void onVoiceEndAll() override {}
  voice::AudioSchedule onTimer(voice::TimePoint) override { return {}; }

 private:
  std::string watched_;
  std::string error_;
  std::unique_ptr<voice::Client> client_;
  std::optional<voice::AudioHandlerLink> link_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<WorldVector>> positions_;
};

TEST_F(VoiceEndToEndTest, TheAvatarsPositionRidesOnItsVoicePacketsToUsersOfTheSameWorld) {
  PositionProbe probe({murmur_->host(), murmur_->port()}, kAliceId);
  ASSERT_EQ(probe.error(), "");
  Samples spoken;
  const Samples phrase = speech(kAlicePhrase);
  for (int i = 0; i < 5; ++i) spoken.insert(spoken.end(), phrase.begin(), phrase.end());
  alice.microphone().sayInBackground(spoken);

  const auto all = [](const WorldVector& at) {
    return [at](std::span<const std::optional<WorldVector>> seen) {
      return seen.size() >= 20 &&
             std::all_of(seen.begin(), seen.end(), [&](const auto& p) { return p == at; });
    };
  };
  const auto reaches = [](const WorldVector& at) {
    return [at](std::span<const std::optional<WorldVector>> seen) {
      return std::find(seen.begin(), seen.end(), std::optional(at)) != seen.end();
    };
  };
  // Before the viewer tells a place, the packets carry none.
  ASSERT_TRUE(probe.waitFor(
      0, [](std::span<const std::optional<WorldVector>> seen) { return seen.size() >= 20; }));
  for (const auto& position : probe.positions()) EXPECT_EQ(position, std::nullopt);

  struct Move {
    double x, y, z;
    WorldVector expected;
  };
  // East, west, then north and up (Mumble's Z and Y on the wire), facing north.
  for (const Move& move :
       {Move{3, 0, 0, {3, 0, 0}}, Move{-3, 0, 0, {-3, 0, 0}}, Move{0, 20, 1.5, {0, 20, 1.5}}}) {
    alice.send({{"cmd", "setPosition"},
                {"x", move.x},
                {"y", move.y},
                {"z", move.z},
                {"atX", 0},
                {"atY", 1},
                {"atZ", 0}});
    EXPECT_TRUE(probe.waitFor(0, reaches(move.expected)))
        << move.x << "," << move.y << "," << move.z << ": " << alice.helper().logText();
  }
  // A place beyond a float's range is ignored: the one before stays on the packets.
  alice.send({{"cmd", "setPosition"}, {"x", 1e39}, {"y", 0}, {"z", 0}});
  ASSERT_TRUE(alice.settled());
  EXPECT_TRUE(probe.waitFor(probe.positions().size(), all({0, 20, 1.5})));
  alice.microphone().stop();
}

}  // namespace
}  // namespace parlotta::testing
