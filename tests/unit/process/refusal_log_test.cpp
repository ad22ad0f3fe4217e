/*
 * Feeds RefusalLog refusals at made-up times and compares the exact lines it writes: the first few
 * of a burst in full, then a count of the rest. Time reaches the log as an argument of settle()
 * and refused(), so minutes of refusals are tested without waiting. burst() plays the part of the
 * event loop, settling before each refusal and again when the burst ends, while the last test
 * leaves the settling to refused() itself.
 */
#include "process/refusal_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlotta::process {
namespace {

using namespace std::chrono_literals;
using Clock = RefusalLog::Clock;

struct Recorded {
  std::vector<std::string> lines;
  // The callback holds this object's address, so a Recorded must stay where it was made. The lines
  // are declared first, so they exist before the log can write to them and outlive it.
  RefusalLog log{[this](std::string_view line) { lines.emplace_back(line); }};
};

const std::string refusedLine =
    "viewer connection from 127.0.0.1:50000 refused: its owner could not be determined";

// Refusals at a fixed interval from t0, then the loop settling the burst when it ends.
std::vector<std::string> burst(int count, Clock::duration interval) {
  Recorded recorded;
  const Clock::time_point t0{};
  Clock::time_point now = t0;
  for (int i = 0; i < count; ++i, now += interval) {
    recorded.log.settle(now);
    recorded.log.refused("127.0.0.1:50000", "its owner could not be determined", now);
  }
  // The end is read after the last refusal, because it depends on when the burst went quiet.
  const auto end = recorded.log.burstEnd();
  EXPECT_TRUE(end.has_value());
  if (end) {
    recorded.log.settle(*end - 1ms);
    recorded.log.settle(*end);
  }
  EXPECT_EQ(recorded.log.burstEnd(), std::nullopt);
  return recorded.lines;
}

TEST(RefusalLog, ABurstLeavesAFewLinesAndItsCount) {
  const std::vector<std::string> full(RefusalLog::linesPerBurst, refusedLine);
  auto with = [&](std::vector<std::string> extra) {
    auto lines = full;
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
  };
  const struct {
    const char* label;
    int count;
    Clock::duration interval;
    // In the three-minute case refusals 0 to 4 are logged. The first count covers 5 to 124, so its
    // minute starts with the first refusal held back, at 2.5 s. The next covers 125 to 244 and the
    // last 245 to 359: 5 + 120 + 120 + 115 makes 360.
    std::vector<std::string> lines;
  } cases[] = {
      {"one refusal", 1, 1ms, {refusedLine}},
      {"as many as are logged", RefusalLog::linesPerBurst, 1ms, full},
      {"one more", RefusalLog::linesPerBurst + 1, 1ms,
       with({"and 1 more viewer connection refused"})},
      {"a thousand at once", 1000, 100us, with({"and 995 more viewer connections refused"})},
      // Never quiet for a second: the count is told every minute while it goes on.
      {"three minutes of refusals", 360, 500ms,
       with({"and 120 more viewer connections refused", "and 120 more viewer connections refused",
             "and 115 more viewer connections refused"})},
  };
  for (const auto& c : cases) EXPECT_EQ(burst(c.count, c.interval), c.lines) << c.label;
}

TEST(RefusalLog, ABurstAfterAQuietSecondIsLoggedAfresh) {
  Recorded recorded;
  Clock::time_point now{};
  for (int burst = 0; burst < 2; ++burst) {
    for (int i = 0; i < 10; ++i) {
      recorded.log.refused("[::1]:50000", "it belongs to uid 65534, not to uid 1000", now);
      now += 10ms;
    }
    // The loop has already moved 10 ms past the last refusal, so the gap is a little longer than
    // the quiet time.
    now += RefusalLog::quiet;
  }
  // The second burst's first refusal settles the first burst.
  const std::string line =
      "viewer connection from [::1]:50000 refused: it belongs to uid 65534, not to uid 1000";
  std::vector<std::string> expected;
  for (int burst = 0; burst < 2; ++burst) {
    expected.insert(expected.end(), RefusalLog::linesPerBurst, line);
    // Ten refusals less the five logged leave five. The second burst has no count because nothing
    // settles it before the lines are compared.
    if (burst == 0) expected.push_back("and 5 more viewer connections refused");
  }
  EXPECT_EQ(recorded.lines, expected);
}

}  // namespace
}  // namespace parlotta::process
