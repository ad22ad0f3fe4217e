/*
 * Wires the bridge's parts together, each built from the ones before it, and closes the voice
 * session while all of them still exist.
 */
#include "bridge/bridge.h"

namespace parlotta::bridge {

Bridge::Bridge(std::shared_ptr<EventSink> events)
    : events_(std::move(events)),
      agent_(std::make_shared<AgentIdentity>()),
      speaking_(std::make_shared<SpeakingReporter>(events_, agent_)),
      audio_(std::make_shared<BridgeAudio>(events_, speaking_)),
      voice_(std::make_shared<VoiceSession>(events_, audio_, agent_)) {}

Bridge::~Bridge() { voice_->endForViewer(); }

}  // namespace parlotta::bridge
