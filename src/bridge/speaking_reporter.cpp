#include "bridge/speaking_reporter.h"

#include <algorithm>

#include "common/log.h"
#include "common/text.h"

namespace parlotta::bridge {

namespace {

// Other users' speaking changes come as fast as the voice server sends voice: a busy channel
// keeps a burst going, so more lines are written in full than of other kinds.
constexpr BurstLimits kPeerLogLimits{.linesPerBurst = 20};
// Ids whose last logged speaking state is kept, at most (and as many as speak at once).
constexpr std::size_t kSpeakLogBound = 256;

}  // namespace

SpeakingReporter::SpeakingReporter(EventSink& events, const AgentIdentity& agent)
    : events_(events),
      agent_(agent),
      peerLog_(
          [](std::uint64_t count) {
            return fmt::format("emitSpeaking(peer): {} more speaking changes not logged", count);
          },
          kPeerLogLimits) {
  sender_ = std::jthread([this](std::stop_token stop) { sendLoop(std::move(stop)); });
}

SpeakingReporter::~SpeakingReporter() {
  sender_.request_stop();
  if (sender_.joinable()) sender_.join();
}

void SpeakingReporter::emitSpeaking(const std::string& id, bool speaking, float level) {
  const bool self = id.empty();
  {
    MutexLock lock(mutex_);
    std::string resolved = self ? agent_.id() : id;
    if (resolved.empty()) {
      if (!warnedNoAgentID_) {
        log::write(
            "emitSpeaking: DROPPED self speaking event — agentId is empty (hello not received or "
            "empty agentId); self indicator will never light");
        warnedNoAgentID_ = true;
      }
      return;
    }
    const auto last = lastSpeakLog_.find(resolved);
    if (last == lastSpeakLog_.end() || last->second != speaking) {
      if (self) {
        log::write("emitSpeaking(self): id={} speaking={} level={:.2f}", resolved,
                   boolText(speaking), level);
      } else {
        peerLog_.write("emitSpeaking(peer): id={} speaking={} level={:.2f}", resolved,
                       boolText(speaking), level);
      }
      lastSpeakLog_[resolved] = speaking;
      // Users come and go for hours: past a bound, the silent ids are forgotten (a forgotten
      // id's next report is logged as a first one). The speaking ones are as many as speak.
      if (lastSpeakLog_.size() > kSpeakLogBound) {
        std::erase_if(lastSpeakLog_, [](const auto& entry) { return !entry.second; });
      }
    }
    auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                [&](const Report& report) { return report.id == resolved; });
    if (waiting != waiting_.end()) {
      // The viewer has not taken the last one yet: only the latest state counts.
      waiting->speaking = speaking;
      waiting->level = level;
      ++folded_;
      return;
    }
    waiting_.push_back(Report{std::move(resolved), speaking, level});
  }
  ready_.post();
}

void SpeakingReporter::sendLoop(std::stop_token stop) {
  std::vector<Report> batch;
  std::size_t foldedInStall = 0;
  while (ready_.wait(stop) == Wakeup::Woken::posted) {
    for (;;) {
      batch.clear();
      {
        MutexLock lock(mutex_);
        batch.swap(waiting_);
        foldedInStall += folded_;
        folded_ = 0;
      }
      if (batch.empty()) break;
      for (const Report& report : batch) {
        if (stop.stop_requested()) return;
        events_.sendEvent(Speaking{report.id, report.speaking, report.level});
      }
    }
    if (foldedInStall > 0) {
      log::write(
          "speaking events: the viewer did not take them in time; {} reports folded into the "
          "latest per id",
          foldedInStall);
      foldedInStall = 0;
    }
  }
}

}  // namespace parlotta::bridge
