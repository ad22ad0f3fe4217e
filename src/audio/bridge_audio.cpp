/*
 * Takes the viewer's audio settings from any thread, keeping them under one mutex and logging mute
 * and device changes. The event and speaking sinks are shared with whoever passed them in.
 */
#include "audio/bridge_audio.h"

#include "common/log.h"
#include "common/text.h"

namespace parlotta::audio {

BridgeAudio::BridgeAudio(std::shared_ptr<EventSink> events,
                         std::shared_ptr<SpeakingReporter> speaking)
    : events_(std::move(events)), speaking_(std::move(speaking)) {}

BridgeAudio::~BridgeAudio() = default;

// Placeholders until the audio stream lands: no stream ever exists.
void BridgeAudio::startAudio(const std::shared_ptr<voice::AudioTransport>&) {}
void BridgeAudio::stopAudio() {}

void BridgeAudio::setMuted(bool muted) {
  std::lock_guard lock(audioMu_);
  muted_ = muted;
  // Written under the lock, so the log shows changes in the order they took effect.
  log::write("setMute received: muted={} (stream={})", boolText(muted), boolText(false));
}

void BridgeAudio::setMicGain(double gain) {
  std::lock_guard lock(audioMu_);
  // Stored as given, without clamping to a range.
  micGain_ = gain;
}

void BridgeAudio::setSpeakerVolume(double gain) {
  std::lock_guard lock(audioMu_);
  spkGain_ = gain;
}

void BridgeAudio::setUserVolume(const std::string&, double) {}

void BridgeAudio::setCaptureDevice(const std::string& name) {
  std::lock_guard lock(audioMu_);
  // An empty name is stored like any other; quoting keeps it visible in the log.
  captureDevice_ = name;
  log::write("setCaptureDevice: {}", quote(name));
}

void BridgeAudio::setRenderDevice(const std::string& name) {
  std::lock_guard lock(audioMu_);
  renderDevice_ = name;
  log::write("setRenderDevice: {}", quote(name));
}

}  // namespace parlotta::audio
