#pragma once
// Speaking reports become speaking events for the viewer (emitSpeaking). The audio paths never
// wait for the viewer: reports are handed to the reporter's own sender thread, and while the
// viewer does not take them only the latest report per id is kept, so that every speaking run
// is still closed by its false.

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge/viewer_events.h"
#include "common/agent.h"
#include "common/limited_log.h"
#include "common/mutex.h"
#include "common/wakeup.h"

namespace parlotta::bridge {

class SpeakingReporter {
 public:
  // Both belong to the bridge and outlive the reporter.
  SpeakingReporter(EventSink& events, const AgentIdentity& agent);
  // Reports still waiting are dropped (the viewer has gone).
  ~SpeakingReporter();
  SpeakingReporter(const SpeakingReporter&) = delete;
  SpeakingReporter& operator=(const SpeakingReporter&) = delete;

  // Safe from every audio worker at once; never waits for the viewer.
  void emitSpeaking(const std::string& id, bool speaking, float level) EXCLUDES(mutex_);

 private:
  struct Report {
    std::string id;
    bool speaking = false;
    float level = 0.0F;
  };

  void sendLoop(std::stop_token stop) EXCLUDES(mutex_);

  EventSink& events_;
  const AgentIdentity& agent_;
  Mutex mutex_;  // never held while writing to the viewer
  bool warnedNoAgentID_ GUARDED_BY(mutex_) = false;
  std::map<std::string, bool> lastSpeakLog_ GUARDED_BY(mutex_);
  LimitedLog peerLog_;
  std::vector<Report> waiting_ GUARDED_BY(mutex_);  // in order, at most one per id
  std::size_t folded_ GUARDED_BY(mutex_) = 0;       // reports replaced by a later one
  Wakeup ready_;
  std::jthread sender_;
};

}  // namespace parlotta::bridge
