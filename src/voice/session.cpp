#include "voice/session.h"

namespace parlotta::voice {

VoiceSession::VoiceSession(std::shared_ptr<EventSink> events, std::shared_ptr<AudioHooks> audio,
                           std::shared_ptr<const AgentIdentity> agent)
    : events_(std::move(events)), audio_(std::move(audio)), agent_(std::move(agent)) {}

VoiceSession::~VoiceSession() = default;

// Placeholders until the voice client lands: no session ever exists.
void VoiceSession::connect(const ConnectRequest&) {}
void VoiceSession::disconnect() {}
void VoiceSession::endForViewer() {}
void VoiceSession::joinChannel(std::string channel) {
  {
    std::lock_guard lock(mutex_);
    pendingChannel_ = std::move(channel);
  }
  tryJoin();
}
void VoiceSession::tryJoin() {}
void VoiceSession::leaveChannel() {}
void VoiceSession::publishRoster() {}

}  // namespace parlotta::voice
