/*
 * Runs UdpPath through scripted timelines and checks, after each step, the log line it returns,
 * whether voice is on UDP and, where the step allows, its deadline. A case gets a fresh path and
 * its steps run in order against it, so what a step expects depends on the steps before it. Time
 * is handed in as a value, so twenty seconds of silence pass without waiting.
 */
#include "voice/udp_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace parlotta::voice {
namespace {

using namespace std::chrono_literals;
using TimePoint = UdpPath::TimePoint;

// One thing that happens to the path, at a time from the start, and what must follow.
struct Step {
  // pingReply and voice both go to onDatagram and differ only in its flag; time goes to onTime and
  // failure to fallBack.
  enum Kind { pingReply, voice, time, failure } kind;
  std::chrono::milliseconds at;
  std::optional<std::string> line;  // the log line of a change of path, if any
  bool udpAfter;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

const std::string toUdp = "voice over UDP";
const std::string silent = "voice over the TLS tunnel: no UDP reply for 5 s";

std::vector<Case> cases() {
  using enum Step::Kind;
  // Times count from the start of the case, not from the previous step. Voice at 4 s on UDP
  // restarts the 5 s of silence, so 8999 ms is still UDP and 9 s falls back.
  return {
      {"starts on the tunnel, and voice alone does not move it",
       {{time, 0ms, {}, false}, {voice, 10ms, {}, false}, {time, 20s, {}, false}}},
      {"the first answered ping moves voice to UDP, once",
       {{pingReply, 0ms, toUdp, true}, {pingReply, 1s, {}, true}, {voice, 1100ms, {}, true}}},
      {"five seconds without a datagram fall back, once",
       {{pingReply, 0ms, toUdp, true},
        {time, 4999ms, {}, true},
        {time, 5s, silent, false},
        {time, 9s, {}, false}}},
      {"any datagram that decrypts keeps UDP",
       {{pingReply, 0ms, toUdp, true},
        {voice, 4s, {}, true},
        {time, 8999ms, {}, true},
        {time, 9s, silent, false}}},
      {"after a fall back only an answered ping returns to UDP",
       {{pingReply, 0ms, toUdp, true},
        {time, 5s, silent, false},
        {voice, 6s, {}, false},
        {pingReply, 7s, toUdp, true},
        {time, 11999ms, {}, true},
        {time, 12s, silent, false}}},
      {"a failure falls back with its cause, once",
       {{pingReply, 0ms, toUdp, true},
        {failure, 1s, "voice over the TLS tunnel: the socket failed", false},
        {failure, 2s, {}, false},
        {pingReply, 3s, toUdp, true}}},
  };
}

TEST(UdpPath, MovesToUdpOnAnAnsweredPingAndBackToTheTunnelOnSilence) {
  // Offset from the clock's epoch, so that a step at 0 ms differs from a default TimePoint.
  const TimePoint start = TimePoint{} + 1h;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    UdpPath path;
    EXPECT_EQ(path.deadline(), TimePoint::max());
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      const TimePoint now = start + step.at;
      std::optional<std::string> line;
      switch (step.kind) {
        case Step::pingReply:
        case Step::voice:
          line = path.onDatagram(now, step.kind == Step::pingReply);
          break;
        case Step::time:
          line = path.onTime(now);
          break;
        case Step::failure:
          line = path.fallBack("the socket failed");
          break;
      }
      EXPECT_EQ(line, step.line);
      EXPECT_EQ(path.udp(), step.udpAfter);
      // While on UDP, the next look is due when the silence bound would end it.
      if (path.udp() && step.kind != Step::time) {
        // Only a datagram restarts the bound, so time steps are left out: at 4999 ms the silence
        // still runs from 0 ms.
        EXPECT_EQ(path.deadline(), now + UdpPath::silenceBound);
      }
      if (!path.udp()) {
        EXPECT_EQ(path.deadline(), TimePoint::max());
      }
    }
  }
}

}  // namespace
}  // namespace parlotta::voice
