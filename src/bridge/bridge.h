#pragma once
// The bridge: everything one viewer connection has set up. The connection's handler owns it
// and gives it the sink its events go to; the bridge owns the avatar's identity, the speaking
// reporter, the audio and the voice session.

#include <memory>

#include "bridge/bridge_audio.h"
#include "bridge/speaking_reporter.h"
#include "bridge/viewer_events.h"
#include "bridge/voice_session.h"
#include "common/agent.h"

namespace parlotta::bridge {

class Bridge {
 public:
  explicit Bridge(std::shared_ptr<EventSink> events);
  // Ends the voice session, as when the viewer goes.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  EventSink& events() { return *events_; }
  AgentIdentity& agent() { return *agent_; }
  BridgeAudio& audio() { return *audio_; }
  VoiceSession& voice() { return *voice_; }

 private:
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<AgentIdentity> agent_;
  std::shared_ptr<SpeakingReporter> speaking_;
  std::shared_ptr<BridgeAudio> audio_;
  std::shared_ptr<VoiceSession> voice_;
};

}  // namespace parlotta::bridge
