// The outgoing queue: order kept, tunnelled voice bounded (oldest dropped first), control
// messages never dropped, and a stall logged once at its start and once when it drains.
#include "voice/outgoing_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlotta::voice::testing {
namespace {

using Kind = OutgoingQueue::Kind;

TEST(OutgoingQueue, KeepsControlAndTheNewestVoiceInOrderAndLogsTheStallOnce) {
  OutgoingQueue queue;
  ASSERT_TRUE(queue.push("C0|", Kind::control).has_value());
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(queue.push("v" + std::to_string(i) + "|", Kind::voice).has_value());
    if (i == 10) {
      ASSERT_TRUE(queue.push("C1|", Kind::control).has_value());
    }
  }
  std::vector<std::string> lines;
  const auto now = OutgoingQueue::Clock::now();
  queue.noteStall(lines, now);
  queue.noteStall(lines, now);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "voice over the TLS tunnel: the server is not taking data; voice older than 200 ms is "
            "dropped until it does");

  std::string out;
  queue.takeInto(out);
  // Voice 0 to 4 went (the oldest); both control messages stayed where they were queued.
  std::string expected = "C0|";
  for (int i = 5; i < 25; ++i) {
    expected += "v" + std::to_string(i) + "|";
    if (i == 10) expected += "C1|";
  }
  EXPECT_EQ(out, expected);
  EXPECT_EQ(queue.voiceDropped(), 5u);

  lines.clear();
  queue.noteDrained(lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "voice over the TLS tunnel: the server takes data again; 5 voice packets were dropped");
  lines.clear();
  queue.noteDrained(lines);  // a stall is reported once
  queue.noteStall(lines, now);
  EXPECT_TRUE(lines.empty());
}

TEST(OutgoingQueue, AServerThatStallsAgainAndAgainGetsItsStallsLoggedInBursts) {
  OutgoingQueue queue;
  std::vector<std::string> lines;
  auto now = OutgoingQueue::Clock::now();
  for (int stall = 0; stall < 100; ++stall) {
    for (std::size_t i = 0; i <= maxQueuedVoice; ++i) ASSERT_TRUE(queue.push("v", Kind::voice));
    queue.noteStall(lines, now);
    std::string out;
    queue.takeInto(out);
    queue.noteDrained(lines);
    now += std::chrono::milliseconds(100);
  }
  // The first stalls of the burst, each with its closing line; the rest counted at the end.
  const std::size_t logged = BurstLimits{}.linesPerBurst;
  ASSERT_EQ(lines.size(), 2 * logged);
  EXPECT_TRUE(lines[1].starts_with("voice over the TLS tunnel: the server takes data again"));
  lines.clear();
  queue.flushLog(lines);
  EXPECT_EQ(lines, std::vector<std::string>{"voice over the TLS tunnel: and 95 more stalls of the "
                                            "server, not logged"});
}

TEST(OutgoingQueue, RefusesControlBeyondItsBoundAndEverythingOnceClosed) {
  OutgoingQueue queue;
  const std::string big(maxQueuedControlBytes / 2, 'c');
  EXPECT_TRUE(queue.push(big, Kind::control).has_value());
  EXPECT_TRUE(queue.push(big, Kind::control).has_value());
  const Status refused = queue.push("x", Kind::control);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "write: the server is not taking data (" + std::to_string(maxQueuedControlBytes) +
                " bytes wait to be sent)");
  // Voice is never refused for the bound: it is dropped oldest first instead.
  EXPECT_TRUE(queue.push("v", Kind::voice).has_value());

  queue.close("write: the server took no data for 20 s");
  const Status closed = queue.push("x", Kind::voice);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "write: the server took no data for 20 s");
  std::string out;
  queue.takeInto(out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace parlotta::voice::testing
