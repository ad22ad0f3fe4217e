#pragma once
// The bridge's audio: the settings the viewer gave (kept across sessions), the audio stream
// of the current session, and the commands that act on them. Every operation holds the audio
// lock from start to end.

#include <memory>
#include <mutex>
#include <string>

#include "audio/stream.h"
#include "bridge/speaking_reporter.h"
#include "bridge/viewer_events.h"
#include "bridge/voice_session.h"

namespace parlotta::bridge {

using audio::AudioStream;

class BridgeAudio : public AudioHooks {
 public:
  BridgeAudio(std::shared_ptr<EventSink> events, std::shared_ptr<SpeakingReporter> speaking);
  ~BridgeAudio() override;

  void startAudio(const std::shared_ptr<voice::AudioTransport>& client) override;
  void stopAudio() override;

  void setMuted(bool muted);
  void setMicGain(double gain);
  void setSpeakerVolume(double gain);
  void setUserVolume(const std::string& id, double gain);
  // Log the request, switch a running stream, and report a failed switch to the viewer.
  void setCaptureDevice(const std::string& name);
  void setRenderDevice(const std::string& name);

  // Lists the devices for the viewer (deviceLists).
  void refreshDevices();

  // The running stream, if any (for whoever watches the bridge).
  std::shared_ptr<AudioStream> stream();

 private:
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<SpeakingReporter> speaking_;
  std::mutex audioMu_;  // the audio lock: guards the fields below
  bool muted_ = false;
  std::string captureDevice_;
  std::string renderDevice_;
  double micGain_ = 1.0;
  double spkGain_ = 1.0;
  std::shared_ptr<AudioStream> stream_;
};

}  // namespace parlotta::bridge
