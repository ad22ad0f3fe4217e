#pragma once
// The bridge's audio: the settings the viewer gave (kept across sessions), the audio stream
// of the current session, and the commands that act on them. Every operation holds the audio
// lock from start to end.

#include <memory>
#include <string>

#include "audio/stream.h"
#include "bridge/speaking_reporter.h"
#include "bridge/viewer_events.h"
#include "bridge/voice_session.h"
#include "common/limited_log.h"
#include "common/mutex.h"
#include "common/own_place.h"

namespace parlotta::bridge {

using audio::AudioStream;

class BridgeAudio : public AudioHooks {
 public:
  // All three belong to the bridge and outlive its audio; the place is the own avatar's, which
  // the remote voices are placed against.
  BridgeAudio(EventSink& events, SpeakingReporter& speaking, const OwnPlace& place);
  ~BridgeAudio() override;

  void startAudio(voice::AudioTransport& client) override;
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

  // The running stream, if any, for whoever watches the bridge on the viewer's thread (the
  // stream may go with the session's end at any time on the receive thread).
  AudioStream* stream() EXCLUDES(audioMu_);

 private:
  EventSink& events_;
  SpeakingReporter& speaking_;
  const OwnPlace& place_;
  Mutex audioMu_;  // the audio lock
  bool muted_ GUARDED_BY(audioMu_) = false;
  std::string captureDevice_ GUARDED_BY(audioMu_);
  std::string renderDevice_ GUARDED_BY(audioMu_);
  double micGain_ GUARDED_BY(audioMu_) = 1.0;
  double spkGain_ GUARDED_BY(audioMu_) = 1.0;
  std::unique_ptr<AudioStream> stream_ GUARDED_BY(audioMu_);
  LimitedLog muteLog_{[](std::uint64_t count) {
    return fmt::format("and {} more setMute commands, not logged", count);
  }};
};

}  // namespace parlotta::bridge
