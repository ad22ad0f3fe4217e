#pragma once
// The bridge: everything one viewer connection has set up, built from shared parts that each
// guard their own fields with their own small lock. None of these locks is held while calling
// into another part. The parts refer to each other through shared pointers, so the bridge's
// pieces live as long as any voice or audio worker still holds them.

#include <memory>

#include "audio/bridge_audio.h"
#include "audio/speaking.h"
#include "common/agent.h"
#include "control/event_writer.h"
#include "voice/session.h"

namespace parlotta::control {

struct Bridge {
  std::shared_ptr<EventWriter> events;
  std::shared_ptr<AgentIdentity> agent;
  std::shared_ptr<audio::SpeakingReporter> speaking;
  std::shared_ptr<audio::BridgeAudio> audio;
  std::shared_ptr<voice::VoiceSession> voice;
};

// A fresh bridge whose events go to the connection's descriptor.
Bridge makeBridge(int connectionFd);

}  // namespace parlotta::control
