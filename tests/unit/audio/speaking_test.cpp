/*
 * Checks what SpeakingReporter does with a report: it goes to the event sink, and a log line is
 * written only when its id is new or its speaking flag flips. The fixture joins one reporter to a
 * recording sink and an agent identity, so a test compares the events in the sink with the log
 * lines written since it began. An empty id means the user's own voice: such reports are dropped,
 * with a single warning, until the identity is set, and then go out under its UUID.
 */
#include "audio/speaking.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "paths_test_support.h"

namespace parlotta::audio {
namespace {

constexpr const char* kUuid = "5d3f1a2b-7c4e-4f60-8a9b-0c1d2e3f4a5b";
constexpr const char* kDropWarning =
    "emitSpeaking: DROPPED self speaking event — agentId is empty (hello not received or empty "
    "agentId); self indicator will never light";

// Both methods lock because the last test reports from four threads into one sink; events()
// returns a copy, so a caller's list does not change under it.
class EventRecorder final : public EventSink {
 public:
  void sendEvent(const Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

Event speakingEvent(const std::string& id, bool speaking, float level) {
  return Event{
      {"event", std::string("speaking")}, {"id", id}, {"speaking", speaking}, {"level", level}};
}

class SpeakingReporterTest : public testing::Test {
 protected:
  // The log is shared with the tests that ran before, so the mark keeps their lines out of
  // logLines().
  void SetUp() override { mark = test::LogFile::instance().mark(); }
  std::vector<std::string> logLines() { return test::LogFile::instance().linesSince(mark); }

  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  std::shared_ptr<AgentIdentity> agent = std::make_shared<AgentIdentity>();
  // Built from the two pointers above and must stay declared after them, as members are
  // initialised in declaration order.
  SpeakingReporter reporter{events, agent};
  std::size_t mark = 0;
};

TEST_F(SpeakingReporterTest, OwnReportsBeforeHelloAreDroppedWithOneWarning) {
  reporter.emitSpeaking("", true, 0.5F);
  reporter.emitSpeaking("", false, 0.0F);
  EXPECT_TRUE(events->events().empty());
  EXPECT_EQ(logLines(), std::vector<std::string>{kDropWarning});

  // Once hello gave the avatar's UUID, own reports pass under it.
  agent->set("Ann Avatar", kUuid);
  reporter.emitSpeaking("", true, 0.5F);
  EXPECT_EQ(events->events(), std::vector<Event>{speakingEvent(kUuid, true, 0.5F)});
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{kDropWarning, std::string("emitSpeaking(self): id=") + kUuid +
                                                        " speaking=true level=0.50"}));
}

TEST_F(SpeakingReporterTest, EveryReportIsSentButOnlyChangesAreLogged) {
  reporter.emitSpeaking("Bob", true, 0.5F);
  // From 0.5 to 0.75 to 1.0 only the level moves, not the flag, so these two are sent but leave no
  // log line.
  reporter.emitSpeaking("Bob", true, 0.75F);
  reporter.emitSpeaking("Bob", true, 1.0F);
  reporter.emitSpeaking("Bob", false, 0.0F);
  EXPECT_EQ(
      events->events(),
      (std::vector<Event>{speakingEvent("Bob", true, 0.5F), speakingEvent("Bob", true, 0.75F),
                          speakingEvent("Bob", true, 1.0F), speakingEvent("Bob", false, 0.0F)}));
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"emitSpeaking(peer): id=Bob speaking=true level=0.50",
                                      "emitSpeaking(peer): id=Bob speaking=false level=0.00"}));
}

TEST_F(SpeakingReporterTest, FirstReportOfAnIdIsLoggedEvenWhenSilentAndIdsAreKeptApart) {
  reporter.emitSpeaking("Carol", false, 0.0F);
  reporter.emitSpeaking("Bob", false, 0.0F);
  reporter.emitSpeaking("Carol", false, 0.0F);
  EXPECT_EQ(events->events().size(), 3U);
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"emitSpeaking(peer): id=Carol speaking=false level=0.00",
                                      "emitSpeaking(peer): id=Bob speaking=false level=0.00"}));
}

TEST_F(SpeakingReporterTest, OwnAndRemoteReportsUnderOneIdShareTheirMemory) {
  agent->set("Ann Avatar", kUuid);
  reporter.emitSpeaking("", true, 0.15F);
  // Same id and same flag as the own report before it, so no "peer" line may appear.
  reporter.emitSpeaking(kUuid, true, 0.2F);
  EXPECT_EQ(events->events(), (std::vector<Event>{speakingEvent(kUuid, true, 0.15F),
                                                  speakingEvent(kUuid, true, 0.2F)}));
  EXPECT_EQ(logLines(), std::vector<std::string>{std::string("emitSpeaking(self): id=") + kUuid +
                                                 " speaking=true level=0.15"});
}

TEST_F(SpeakingReporterTest, ReportsFromManyWorkersAtOnceAllArrive) {
  agent->set("Ann Avatar", kUuid);
  {
    // Destroying this vector joins the threads, so the counts below are read after all 4 * 200 =
    // 800 reports.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([this, w] {
        // Worker 0 reports as self, under the UUID; the others are user1 to user3. No id is shared
        // between threads, so each id's flips come in a fixed order.
        const std::string id = w == 0 ? std::string() : "user" + std::to_string(w);
        for (int i = 0; i < 200; ++i) reporter.emitSpeaking(id, i % 50 < 25, 0.5F);
      });
    }
  }
  EXPECT_EQ(events->events().size(), 800U);
  // Each id flips 8 times (true at 0, 50, 100, 150; false at 25, 75, 125, 175).
  EXPECT_EQ(logLines().size(), 4U * 8U);
}

}  // namespace
}  // namespace parlotta::audio
