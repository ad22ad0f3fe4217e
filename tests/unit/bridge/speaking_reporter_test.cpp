#include "bridge/speaking_reporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../audio/paths_test_support.h"
#include "control/json_event.h"

namespace parlotta::bridge {
namespace {

namespace test = audio::test;
using control::Event;

constexpr const char* kUuid = "5d3f1a2b-7c4e-4f60-8a9b-0c1d2e3f4a5b";
constexpr const char* kDropWarning =
    "emitSpeaking: DROPPED self speaking event — agentId is empty (hello not received or empty "
    "agentId); self indicator will never light";

// The viewer's side: records the events; while the gate is closed it takes none (a viewer
// that does not read), so the writer waits in sendEvent.
class EventRecorder final : public EventSink {
 public:
  void sendEvent(const ViewerEvent& typed) override {
    const Event event = control::toJsonEvent(typed);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
    events_.push_back(event);
    changed_.notify_all();
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits (bounded, against a hang) until at least `count` events arrived; all so far.
  std::vector<Event> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= count; });
    return events_;
  }
  void setOpen(bool open) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  bool open_ = true;
};

Event speakingEvent(const std::string& id, bool speaking, float level) {
  return Event{
      {"event", std::string("speaking")}, {"id", id}, {"speaking", speaking}, {"level", level}};
}

class SpeakingReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { mark = test::LogFile::instance().mark(); }
  std::vector<std::string> logLines() { return test::LogFile::instance().linesSince(mark); }

  // A report, then a wait until the viewer has it: a viewer that keeps up gets every report.
  void emit(const std::string& id, bool speaking, float level) {
    const std::size_t before = events->events().size();
    reporter.emitSpeaking(id, speaking, level);
    events->waitFor(before + 1);
  }

  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  std::shared_ptr<AgentIdentity> agent = std::make_shared<AgentIdentity>();
  SpeakingReporter reporter{*events, *agent};
  std::size_t mark = 0;
};

TEST_F(SpeakingReporterTest, OwnReportsBeforeHelloAreDroppedWithOneWarning) {
  reporter.emitSpeaking("", true, 0.5F);
  reporter.emitSpeaking("", false, 0.0F);
  EXPECT_TRUE(events->events().empty());
  EXPECT_EQ(logLines(), std::vector<std::string>{kDropWarning});

  // Once hello gave the avatar's UUID, own reports pass under it.
  agent->set("Ann Avatar", kUuid);
  emit("", true, 0.5F);
  EXPECT_EQ(events->events(), std::vector<Event>{speakingEvent(kUuid, true, 0.5F)});
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{kDropWarning, std::string("emitSpeaking(self): id=") + kUuid +
                                                        " speaking=true level=0.50"}));
}

TEST_F(SpeakingReporterTest, EveryReportIsSentButOnlyChangesAreLogged) {
  emit("Bob", true, 0.5F);
  emit("Bob", true, 0.75F);
  emit("Bob", true, 1.0F);
  emit("Bob", false, 0.0F);
  EXPECT_EQ(
      events->events(),
      (std::vector<Event>{speakingEvent("Bob", true, 0.5F), speakingEvent("Bob", true, 0.75F),
                          speakingEvent("Bob", true, 1.0F), speakingEvent("Bob", false, 0.0F)}));
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"emitSpeaking(peer): id=Bob speaking=true level=0.50",
                                      "emitSpeaking(peer): id=Bob speaking=false level=0.00"}));
}

TEST_F(SpeakingReporterTest, FirstReportOfAnIdIsLoggedEvenWhenSilentAndIdsAreKeptApart) {
  emit("Carol", false, 0.0F);
  emit("Bob", false, 0.0F);
  emit("Carol", false, 0.0F);
  EXPECT_EQ(events->events().size(), 3U);
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"emitSpeaking(peer): id=Carol speaking=false level=0.00",
                                      "emitSpeaking(peer): id=Bob speaking=false level=0.00"}));
}

TEST_F(SpeakingReporterTest, OwnAndRemoteReportsUnderOneIdShareTheirMemory) {
  agent->set("Ann Avatar", kUuid);
  emit("", true, 0.15F);
  emit(kUuid, true, 0.2F);
  EXPECT_EQ(events->events(), (std::vector<Event>{speakingEvent(kUuid, true, 0.15F),
                                                  speakingEvent(kUuid, true, 0.2F)}));
  EXPECT_EQ(logLines(), std::vector<std::string>{std::string("emitSpeaking(self): id=") + kUuid +
                                                 " speaking=true level=0.15"});
}

// The speaking changes logged of other users: lines in full, plus those told as counts.
std::size_t peerChangesLogged(const std::vector<std::string>& lines) {
  std::size_t changes = 0;
  const std::string counted = "emitSpeaking(peer): ";
  for (const std::string& line : lines) {
    if (line.starts_with("emitSpeaking(peer): id=")) {
      ++changes;
    } else if (line.starts_with(counted) && line.ends_with(" more speaking changes not logged")) {
      changes += std::stoul(line.substr(counted.size()));
    }
  }
  return changes;
}

TEST_F(SpeakingReporterTest, ReportsFromManyWorkersAtOnceEndInTheLatestStateOfEachId) {
  agent->set("Ann Avatar", kUuid);
  {
    SpeakingReporter shared{*events, *agent};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&shared, w] {
        const std::string id = w == 0 ? std::string() : "user" + std::to_string(w);
        for (int i = 0; i < 200; ++i) shared.emitSpeaking(id, i % 50 < 25, 0.5F);
        shared.emitSpeaking(id, false, 0.0F);
      });
    }
    workers.clear();  // joined
    for (const std::string& id :
         {std::string(kUuid), std::string("user1"), std::string("user2"), std::string("user3")}) {
      bool arrived = false;
      for (int tries = 0; tries < 2000 && !arrived; ++tries) {
        const auto all = events->events();
        for (auto event = all.rbegin(); event != all.rend(); ++event) {
          if (std::get<std::string>(event->at("id")) != id) continue;
          arrived = !std::get<bool>(event->at("speaking"));
          break;
        }
        if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(arrived) << id;
    }
  }
  // Each id flips 8 times (true at 0, 50, 100, 150; false at 25, 75, 125, 175) and ends silent:
  // the own ones are logged in full, the others' in full or counted once the reporter went.
  const auto lines = logLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("emitSpeaking(self): id=");
                          }),
            8);
  EXPECT_EQ(peerChangesLogged(lines), 3U * 8U);
}

TEST_F(SpeakingReporterTest, AServerThatTogglesASpeakerWithoutEndGetsABoundedLog) {
  {
    SpeakingReporter flooded{*events, *agent};
    for (int i = 0; i < 5000; ++i) flooded.emitSpeaking("Mallory", i % 2 == 0, 0.5F);
  }
  // One burst: 20 lines and a count (a new burst begins only after a second without a change,
  // which a tight loop does not leave even on a loaded machine; a few are allowed for).
  const auto lines = logLines();
  EXPECT_LE(lines.size(), 100U) << lines.size();
  EXPECT_EQ(peerChangesLogged(lines), 5000U);
}

TEST_F(SpeakingReporterTest, AViewerThatDoesNotReadNeverStallsTheAudioAndGetsTheLatestPerId) {
  emit("Bob", true, 0.5F);
  events->setOpen(false);                    // the viewer stops reading
  reporter.emitSpeaking("Bob", true, 0.6F);  // the sender thread now waits on the viewer
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // These return at once although the viewer takes nothing.
  for (int i = 0; i < 100; ++i) {
    reporter.emitSpeaking("Bob", i % 2 == 0, 0.7F);
    reporter.emitSpeaking("Carol", true, 0.8F);
  }
  reporter.emitSpeaking("Bob", false, 0.0F);
  reporter.emitSpeaking("Carol", false, 0.0F);
  events->setOpen(true);
  const auto all = events->waitFor(4);
  EXPECT_EQ(all, (std::vector<Event>{
                     speakingEvent("Bob", true, 0.5F), speakingEvent("Bob", true, 0.6F),
                     speakingEvent("Bob", false, 0.0F), speakingEvent("Carol", false, 0.0F)}));
  // One line for the stall, with the reports folded: 100 of Bob's and 100 of Carol's.
  bool logged = false;
  for (int tries = 0; tries < 2000 && !logged; ++tries) {
    for (const std::string& line : logLines()) {
      logged = logged || line ==
                             "speaking events: the viewer did not take them in time; 200 reports "
                             "folded into the latest per id";
    }
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace parlotta::bridge
