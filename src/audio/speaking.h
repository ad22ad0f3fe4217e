#pragma once
// Speaking reports become speaking events for the viewer (emitSpeaking).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/agent.h"
#include "common/event.h"

namespace parlotta::audio {

// (id, speaking, level): the empty id stands for the own avatar.
using SpeakingSink = std::function<void(const std::string& id, bool speaking, float level)>;

class SpeakingReporter {
 public:
  SpeakingReporter(std::shared_ptr<EventSink> events, std::shared_ptr<const AgentIdentity> agent);

  // Safe from every audio worker at once.
  void emitSpeaking(const std::string& id, bool speaking, float level);

 private:
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<const AgentIdentity> agent_;
  std::mutex mutex_;  // guards the fields below
  bool warnedNoAgentID_ = false;
  std::map<std::string, bool> lastSpeakLog_;
};

}  // namespace parlotta::audio
