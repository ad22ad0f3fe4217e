#pragma once
// The bridge: everything one viewer connection has set up. The connection's handler owns it
// and the event sink it reports to, which outlives it. The bridge owns, in this order, the
// avatar's identity and place, the speaking reporter, the audio and the voice session; they
// refer to one another (never owning) and go in reverse order: the voice session first, so
// that the session's end has stopped the audio before the audio goes.

#include "bridge/bridge_audio.h"
#include "bridge/speaking_reporter.h"
#include "bridge/viewer_events.h"
#include "bridge/voice_session.h"
#include "common/agent.h"
#include "common/own_place.h"

namespace parlotta::bridge {

class Bridge {
 public:
  explicit Bridge(EventSink& events)
      : events_(events),
        speaking_(events, agent_),
        audio_(events, speaking_, place_),
        voice_(events, audio_, agent_, place_) {}
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  EventSink& events() { return events_; }
  AgentIdentity& agent() { return agent_; }
  OwnPlace& place() { return place_; }
  BridgeAudio& audio() { return audio_; }
  VoiceSession& voice() { return voice_; }

 private:
  EventSink& events_;
  AgentIdentity agent_;
  OwnPlace place_;
  SpeakingReporter speaking_;
  BridgeAudio audio_;
  VoiceSession voice_;
};

}  // namespace parlotta::bridge
