/*
 * Builds the parts in order of dependency: each constructor takes shared pointers to parts made
 * before it, so moving a line up would pass a null pointer.
 */
#include "control/bridge.h"

namespace parlotta::control {

Bridge makeBridge(int connectionFd) {
  Bridge bridge;
  bridge.events = std::make_shared<EventWriter>(connectionFd);
  bridge.agent = std::make_shared<AgentIdentity>();
  bridge.speaking = std::make_shared<audio::SpeakingReporter>(bridge.events, bridge.agent);
  bridge.audio = std::make_shared<audio::BridgeAudio>(bridge.events, bridge.speaking);
  bridge.voice = std::make_shared<voice::VoiceSession>(bridge.events, bridge.audio, bridge.agent);
  return bridge;
}

}  // namespace parlotta::control
