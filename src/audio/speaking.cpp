/*
 * Passes speaking reports on to the viewer as events, replacing the empty id by the agent's own.
 * The state under the mutex serves the log alone: it limits the lines written, while a report with
 * a usable id is sent even if it repeats the last one.
 */
#include "audio/speaking.h"

#include "common/log.h"
#include "common/text.h"

namespace parlotta::audio {

SpeakingReporter::SpeakingReporter(std::shared_ptr<EventSink> events,
                                   std::shared_ptr<const AgentIdentity> agent)
    : events_(std::move(events)), agent_(std::move(agent)) {}

void SpeakingReporter::emitSpeaking(const std::string& id, bool speaking, float level) {
  const bool self = id.empty();
  std::string resolved;
  {
    std::lock_guard lock(mutex_);
    // Without an agent the empty id stays empty, and the report is dropped below.
    resolved = self && agent_ ? agent_->id() : id;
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
      log::write("emitSpeaking({}): id={} speaking={} level={:.2f}", self ? "self" : "peer",
                 resolved, boolText(speaking), level);
      lastSpeakLog_[resolved] = speaking;
    }
  }
  // The mutex is already released, so a slow sink does not hold up other workers in the log
  // bookkeeping.
  if (!events_) return;
  events_->sendEvent(Event{{"event", std::string("speaking")},
                           {"id", resolved},
                           {"speaking", speaking},
                           {"level", level}});
}

}  // namespace parlotta::audio
