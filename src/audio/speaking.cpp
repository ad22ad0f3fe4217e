#include "audio/speaking.h"

namespace parlotta::audio {

SpeakingReporter::SpeakingReporter(std::shared_ptr<EventSink> events,
                                   std::shared_ptr<const AgentIdentity> agent)
    : events_(std::move(events)), agent_(std::move(agent)) {}

void SpeakingReporter::emitSpeaking(const std::string&, bool, float) {}

}  // namespace parlotta::audio
