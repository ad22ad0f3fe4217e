// The reopening of lost devices, on a clock moved by hand: a loss is acted on once, the tries
// back off up to their bound, a device chosen while away is tried at once, and a device that
// stops right after it reopened is lost again.

#include "audio/device_recovery.h"

#include <gtest/gtest.h>

#include <vector>

namespace parlotta::audio {
namespace {

using backend::DeviceType;
using std::chrono::milliseconds;
using TimePoint = DeviceRecovery::TimePoint;

const TimePoint kStart = TimePoint() + std::chrono::hours(1);

// The moments of the tries that fail, from a loss acted on at kStart, up to `until`.
std::vector<milliseconds> failingTries(DeviceRecovery& recovery, DeviceType type,
                                       TimePoint until) {
  std::vector<milliseconds> tries;
  for (TimePoint now = kStart; now <= until; now += milliseconds(10)) {
    if (!recovery.due(type, now).tryOpen) continue;
    tries.push_back(std::chrono::duration_cast<milliseconds>(now - kStart));
    recovery.tried(type, false, now);
  }
  return tries;
}

TEST(DeviceRecoveryTest, LossIsActedOnOnceAndTheTriesBackOffToTheirBound) {
  DeviceRecovery recovery;
  EXPECT_EQ(recovery.next(), TimePoint::max());
  EXPECT_TRUE(recovery.noteLost(DeviceType::playback, Error("pulseaudio: Connection terminated")));
  EXPECT_FALSE(recovery.noteLost(DeviceType::playback, Error("told twice")));
  EXPECT_EQ(recovery.next(), TimePoint::min());

  const DeviceRecovery::Step step = recovery.due(DeviceType::playback, kStart);
  ASSERT_TRUE(step.lost.has_value());
  EXPECT_EQ(step.lost->message(), "pulseaudio: Connection terminated");
  EXPECT_FALSE(recovery.due(DeviceType::playback, kStart).lost.has_value());
  EXPECT_TRUE(recovery.away(DeviceType::playback));
  EXPECT_FALSE(recovery.away(DeviceType::capture));
  EXPECT_EQ(recovery.next(), kStart + DeviceRecovery::kFirstTry);

  // 200, then pauses of 400, 800, 1600, 3200, and 5000 from then on.
  EXPECT_EQ(failingTries(recovery, DeviceType::playback, kStart + milliseconds(16200)),
            (std::vector<milliseconds>{milliseconds(200), milliseconds(600), milliseconds(1400),
                                       milliseconds(3000), milliseconds(6200), milliseconds(11200),
                                       milliseconds(16200)}));
  EXPECT_FALSE(recovery.due(DeviceType::capture, kStart + milliseconds(16200)).tryOpen);

  const TimePoint back = kStart + milliseconds(21200);
  ASSERT_TRUE(recovery.due(DeviceType::playback, back).tryOpen);
  EXPECT_EQ(recovery.tried(DeviceType::playback, true, back), back - kStart);
  EXPECT_FALSE(recovery.away(DeviceType::playback));
  EXPECT_EQ(recovery.next(), TimePoint::max());
  // Open again: the next loss is news.
  EXPECT_TRUE(recovery.noteLost(DeviceType::playback, Error("again")));
}

TEST(DeviceRecoveryTest, ADeviceChosenWhileAwayIsTriedAtOnceWithShortPausesAgain) {
  DeviceRecovery recovery;
  recovery.noteLost(DeviceType::capture, Error("gone"));
  recovery.due(DeviceType::capture, kStart);
  failingTries(recovery, DeviceType::capture, kStart + milliseconds(3000));  // pause now 3200

  const TimePoint chosen = kStart + milliseconds(3100);
  recovery.tryNow(DeviceType::capture);
  EXPECT_LE(recovery.next(), chosen);
  ASSERT_TRUE(recovery.due(DeviceType::capture, chosen).tryOpen);
  recovery.tried(DeviceType::capture, false, chosen);
  EXPECT_EQ(recovery.next(), chosen + 2 * DeviceRecovery::kFirstTry);

  // Not away: nothing to hurry, and a device opened by a switch ends a loss not acted on.
  recovery.tryNow(DeviceType::playback);
  EXPECT_FALSE(recovery.due(DeviceType::playback, chosen).tryOpen);
  recovery.noteLost(DeviceType::playback, Error("gone"));
  recovery.opened(DeviceType::playback);
  EXPECT_FALSE(recovery.due(DeviceType::playback, chosen).lost.has_value());
}

TEST(DeviceRecoveryTest, ADeviceThatStopsBeforeItsTryEndsIsLostAgain) {
  DeviceRecovery recovery;
  recovery.noteLost(DeviceType::playback, Error("first"));
  recovery.due(DeviceType::playback, kStart);
  const TimePoint tryAt = kStart + DeviceRecovery::kFirstTry;
  ASSERT_TRUE(recovery.due(DeviceType::playback, tryAt).tryOpen);
  // The device opened, then stopped before the try told its outcome.
  EXPECT_FALSE(recovery.noteLost(DeviceType::playback, Error("second")));
  EXPECT_EQ(recovery.tried(DeviceType::playback, true, tryAt), std::nullopt);
  EXPECT_EQ(recovery.next(), TimePoint::min());
  const DeviceRecovery::Step step = recovery.due(DeviceType::playback, tryAt);
  ASSERT_TRUE(step.lost.has_value());
  EXPECT_EQ(step.lost->message(), "second");
}

}  // namespace
}  // namespace parlotta::audio
