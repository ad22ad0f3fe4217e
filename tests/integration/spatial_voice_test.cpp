// Voices placed around the listener: one helper's avatar speaks a steady tone from several
// places while another helper, at the origin, plays what it hears to a stereo pipe sink. The
// left and right levels tell where the voice was put and how far away it sounded. A test
// client that sends no position speaks the same tone, for the level of a voice placed nowhere.
// Every helper has a PulseAudio server of its own; one Murmur serves both.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/audio_format.h"
#include "fixtures/helper_process.h"
#include "fixtures/murmur.h"
#include "fixtures/sound_server.h"
#include "fixtures/voice_party.h"

namespace parlotta::testing {
namespace {

constexpr std::size_t kRate = sampleRate;
constexpr double kToneHz = 440;
// Frames in the analysis blocks: 10 ms to find where a voice begins, 20 ms for its level.
constexpr std::size_t kOnsetBlock = kRate / 100;
constexpr std::size_t kLevelBlock = kRate / 50;
// An RMS above this in either channel: the voice has begun (the quietest placed voice heard
// here, a quarter of the tone, has an RMS of about 440).
constexpr double kAudible = 100;
// An RMS below this counts as silence (the tone's is about 1,770; a voice out of hearing
// plays exact zeros).
constexpr double kQuiet = 20;

constexpr std::size_t frames(std::chrono::milliseconds duration) {
  return std::size_t(duration.count()) * kRate / 1000;
}
// A voice's gains ramp to those of its place when it begins (from where they were, or from
// where a new voice's start): it is measured from this long after its first audible block.
constexpr std::size_t kRampFrames = frames(std::chrono::milliseconds(500));
// The length of the measurement.
constexpr std::size_t kMeasuredFrames = frames(std::chrono::milliseconds(600));

// Writes a steady 440 Hz tone into a pipe source's FIFO while it is on, at the real-time rate,
// on a thread of its own; writes nothing while it is off. The tone's peak is the tone
// speaker's, so that both are the same source level.
class ToneMicrophone {
 public:
  explicit ToneMicrophone(const std::string& fifo) {
    ::signal(SIGPIPE, SIG_IGN);  // a source that goes away must not end the test
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~ToneMicrophone() {
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  void setOn(bool on) { on_.store(on); }

 private:
  void run(std::stop_token stop) {
    std::uint64_t written = 0;  // samples of the tone so far: its phase
    std::optional<std::chrono::steady_clock::time_point> since;
    std::uint64_t writtenBefore = 0;  // at `since`
    std::vector<std::int16_t> chunk(frameSamples);
    while (!stop.stop_requested() && fd_ >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!on_.load()) {
        since.reset();
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!since) {
        since = now;
        writtenBefore = written;
      }
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::microseconds>(now - *since).count();
      const std::uint64_t due = writtenBefore + std::uint64_t(elapsed) * kRate / 1'000'000;
      while (written < due) {
        const std::size_t n = std::min<std::uint64_t>(chunk.size(), due - written);
        for (std::size_t i = 0; i < n; ++i) {
          const double t = double(written + i) / kRate;
          chunk[i] = std::int16_t(ToneSpeaker::amplitude * std::sin(2 * M_PI * kToneHz * t));
        }
        // At most a page: the pipe takes it whole or not at all.
        const ssize_t sent = ::write(fd_, chunk.data(), n * sizeof(std::int16_t));
        if (sent <= 0) break;  // full for now: the rest on the next round
        written += std::uint64_t(sent) / sizeof(std::int16_t);
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> on_{false};
  std::jthread thread_;
};

double rms(const Samples& stereo, std::size_t from, std::size_t count, int channel) {
  double sum = 0;
  for (std::size_t f = from; f < from + count; ++f) {
    const double s = stereo[2 * f + std::size_t(channel)];
    sum += s * s;
  }
  return count == 0 ? 0 : std::sqrt(sum / double(count));
}

std::size_t framesIn(const Samples& stereo) { return stereo.size() / 2; }

// The first 10 ms block of interleaved stereo in which either channel is audible: the frame it
// begins at.
std::optional<std::size_t> onsetOf(const Samples& stereo) {
  for (std::size_t f = 0; f + kOnsetBlock <= framesIn(stereo); f += kOnsetBlock) {
    if (rms(stereo, f, kOnsetBlock, 0) > kAudible || rms(stereo, f, kOnsetBlock, 1) > kAudible) {
      return f;
    }
  }
  return std::nullopt;
}

struct Levels {
  double left = 0;     // the median RMS of the 20 ms blocks
  double right = 0;    // the same of the right channel
  double loudest = 0;  // the highest RMS of a block in either channel
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// The levels of the frames [from, from + count) of interleaved stereo. The medians pass over a
// block or two that the sound server filled with silence when the player was late.
Levels levelsOf(const Samples& stereo, std::size_t from, std::size_t count) {
  std::vector<double> left, right;
  Levels levels;
  for (std::size_t f = from; f + kLevelBlock <= from + count; f += kLevelBlock) {
    left.push_back(rms(stereo, f, kLevelBlock, 0));
    right.push_back(rms(stereo, f, kLevelBlock, 1));
    levels.loudest = std::max({levels.loudest, left.back(), right.back()});
  }
  levels.left = median(left);
  levels.right = median(right);
  return levels;
}

// Decibels of one RMS over another, the quietest counted as one sample unit.
double decibels(double level, double reference) {
  return 20 * std::log10(std::max(level, 1.0) / std::max(reference, 1.0));
}

// Where an avatar stands (x east, y north, z up, metres) and the way it faces.
struct Pose {
  double x = 0, y = 0, z = 0;
  double atX = 0, atY = 1, atZ = 0;  // north
  bool operator==(const Pose&) const = default;
};

Json setPosition(const Pose& pose) {
  return {{"cmd", "setPosition"}, {"x", pose.x},     {"y", pose.y},    {"z", pose.z},
          {"atX", pose.atX},      {"atY", pose.atY}, {"atZ", pose.atZ}};
}

const char* kAliceId = "a11ce000-0000-4000-8000-00000000000a";
const char* kBobId = "b0b00000-0000-4000-8000-00000000000b";
const char* kProbeId = "0c7e0000-0000-4000-8000-00000000000c";

class SpatialVoiceTest : public MurmurSuite<::testing::Test> {
 protected:
  void SetUp() override {
    ASSERT_NE(murmur_, nullptr);
    // Alice's microphone says a steady tone, which noise suppression would take for noise.
    ASSERT_EQ(alice.start(murmur_->port(), "pulseaudio",
                          PartySetup{.helperArgs = {"-noise-suppression=false"}}),
              "");
    ASSERT_EQ(bob.start(murmur_->port(), "pulseaudio", 2), "");
    ASSERT_TRUE(bob.knows(alice));
    alice.sound().settle();
    bob.sound().settle();
    aliceTone = std::make_unique<ToneMicrophone>(alice.sound().fifoPath("mic"));
    ASSERT_TRUE(aliceTone->open());
  }

  // Waits until Bob's speaker has played that many frames since it was last cleared; what it
  // played then. Empty when it did not within the bound.
  Samples bobPlayed(std::size_t wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      Samples played = bob.speaker().played();
      if (framesIn(played) >= wanted) return played;
      if (std::chrono::steady_clock::now() >= deadline) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The levels at Bob's speaker of the voice of `id` that begins after the event mark `from`,
  // Bob's speaker cleared before the voice began. Measured once its start (and the ramp of its
  // gains) has played: from the first audible block on, or, when none comes, from a second
  // after Bob heard the voice arrive.
  std::optional<Levels> measureVoice(const std::string& id, std::size_t from) {
    if (bob.events().waitFor(speakingOf(id, true), from).is_null()) {
      ADD_FAILURE() << "Bob never heard " << id << " speak: " << bob.helper().logText();
      return std::nullopt;
    }
    const std::size_t arrived = framesIn(bob.speaker().played());
    Samples played = bobPlayed(arrived + kRate + kMeasuredFrames);
    if (played.empty()) {
      ADD_FAILURE() << "Bob's speaker stopped playing";
      return std::nullopt;
    }
    const std::optional<std::size_t> onset = onsetOf(played);
    const std::size_t start = onset ? *onset + kRampFrames : arrived + kRate;
    played = bobPlayed(start + kMeasuredFrames);
    if (played.empty()) {
      ADD_FAILURE() << "Bob's speaker stopped playing";
      return std::nullopt;
    }
    return levelsOf(played, start, kMeasuredFrames);
  }

  // After a voice ended: returns once Bob's speaker has played half a second of silence.
  bool bobFallsQuiet() {
    bob.speaker().clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    const std::size_t quiet = kRate / 2;
    while (std::chrono::steady_clock::now() < deadline) {
      const Samples played = bob.speaker().played();
      const std::size_t n = framesIn(played);
      if (n >= quiet + kRate / 4 && levelsOf(played, n - quiet, quiet).loudest < kQuiet) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  Party alice{"Alice_Spatial", kAliceId};
  Party bob{"Bob_Spatial", kBobId};
  std::unique_ptr<ToneMicrophone> aliceTone;
};

const Pose kNorth{};
const Pose kEast{.atX = 1, .atY = 0};

// Bob stands at the origin. The gains are those of the left and right channels against a
// voice straight ahead and near, which plays the tone as it was spoken in each channel.
struct Step {
  const char* what;
  std::optional<Pose> bob;    // none: Bob's viewer has told no place yet
  std::optional<Pose> alice;  // none: the probe speaks, which sends no position
  double left, right;         // the gains expected
  double toleranceDb;         // of each audible channel's level
  bool reference = false;     // the level that the others are measured against
};

TEST_F(SpatialVoiceTest, AVoiceIsPannedByItsDirectionAndFadesWithItsDistanceFromTheListener) {
  ToneSpeaker probe({murmur_->host(), murmur_->port()}, "Centre_Probe", kProbeId, kToneHz);
  ASSERT_EQ(probe.error(), "");
  ASSERT_FALSE(bob.events()
                   .waitFor([](const Json& e) {
                     if (e["event"] != "participants") return false;
                     for (const Json& user : e["users"]) {
                       if (user["id"] == kProbeId) return true;
                     }
                     return false;
                   })
                   .is_null())
      << "the probe was never listed: " << bob.helper().logText();

  const double side = std::sqrt(2.0);
  const Step steps[] = {
      {"Bob's own place unknown: centred", std::nullopt, Pose{.x = 3}, 1, 1, 2},
      {"3 m east of Bob facing north: on the right", kNorth, Pose{.x = 3}, 0, side, 2},
      {"3 m west: on the left", kNorth, Pose{.x = -3}, side, 0, 2},
      {"3 m north: ahead, full gain", kNorth, Pose{.y = 3}, 1, 1, 1.5, true},
      {"20 m north: a quarter", kNorth, Pose{.y = 20}, 0.25, 0.25, 3},
      {"80 m north: out of hearing", kNorth, Pose{.y = 80}, 0, 0, 0},
      {"no position: centred, full gain", kNorth, std::nullopt, 1, 1, 2},
      {"3 m north of Bob facing east: on the left", kEast, Pose{.y = 3}, side, 0, 2},
  };

  std::optional<Pose> bobTold;
  std::vector<Levels> measured;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.bob && step.bob != bobTold) {
      bob.send(setPosition(*step.bob));
      ASSERT_TRUE(bob.settled());
      bobTold = step.bob;
    }
    if (step.alice) {
      alice.send(setPosition(*step.alice));
      ASSERT_TRUE(alice.settled());
    }
    // The voice begins after the place is known, in a talk spurt of its own.
    bob.speaker().clear();
    const std::size_t from = bob.events().mark();
    const std::string id = step.alice ? kAliceId : kProbeId;
    std::jthread probeVoice;
    if (step.alice) {
      aliceTone->setOn(true);
    } else {
      probeVoice = std::jthread([&probe] { probe.say(std::chrono::seconds(3)); });
    }
    const std::optional<Levels> levels = measureVoice(id, from);
    aliceTone->setOn(false);
    if (probeVoice.joinable()) probeVoice.join();
    ASSERT_TRUE(levels);
    measured.push_back(*levels);
    ASSERT_FALSE(bob.events().waitFor(speakingOf(id, false), from).is_null())
        << "the voice never ended at Bob: " << bob.helper().logText();
    ASSERT_TRUE(bobFallsQuiet());
  }

  double reference = 0;
  for (std::size_t i = 0; i < measured.size(); ++i) {
    if (steps[i].reference) reference = std::sqrt(measured[i].left * measured[i].right);
  }
  // Straight ahead and near, the voice plays at the level it was spoken at.
  const double spoken = ToneSpeaker::amplitude / std::sqrt(2.0);
  EXPECT_NEAR(decibels(reference, spoken), 0, 2) << "RMS " << reference << " of " << spoken;

  for (std::size_t i = 0; i < measured.size(); ++i) {
    const Step& step = steps[i];
    const Levels& heard = measured[i];
    std::ostringstream shown;
    shown << step.what << ": left " << decibels(heard.left, reference) << " dB, right "
          << decibels(heard.right, reference) << " dB against " << reference << " RMS";
    SCOPED_TRACE(shown.str());
    if (step.left == 0 && step.right == 0) {
      EXPECT_LT(heard.loudest, kQuiet);
      continue;
    }
    const auto check = [&](double level, double gain, double other, const char* channel) {
      if (gain > 0) {
        EXPECT_NEAR(decibels(level, reference), 20 * std::log10(gain), step.toleranceDb) << channel;
      } else {
        EXPECT_GE(decibels(other, level), 15) << channel << " is not far quieter";
      }
    };
    check(heard.left, step.left, heard.right, "left");
    check(heard.right, step.right, heard.left, "right");
    if (step.left == step.right) {
      EXPECT_NEAR(decibels(heard.left, heard.right), 0, 1.5) << "the channels differ";
    }
  }
}

}  // namespace
}  // namespace parlotta::testing
