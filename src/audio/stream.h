#pragma once
// The audio stream: the running audio engine of one voice session. It holds the open capture
// and playback devices, the send switch, the capture worker that encodes and sends the
// microphone's frames, and the playback path that incoming voices are written to.
//
// Ownership: the bridge's audio owns the stream; the stream owns its devices, its worker, and
// both paths. The device callbacks and the worker refer to the stream without owning it: the
// devices are released (no callback runs after that) and the worker joined before the paths
// go. The stream refers to the voice client, which outlives it, and is the client's audio
// handler (not owned by the client) until Destroy detaches it.

#include <memory>
#include <string>
#include <thread>

#include "audio/backend/backend.h"
#include "audio/capture.h"
#include "audio/playback.h"
#include "audio/speaking_sink.h"
#include "common/error.h"
#include "common/mutex.h"
#include "voice/audio_transport.h"

namespace parlotta::audio {

class AudioStream;

// Creates and starts a stream: both devices running, registered as the client's audio
// handler, the capture worker started, sending off. A failure leaves nothing running.
Result<std::unique_ptr<AudioStream>> newAudioStream(voice::AudioTransport& client,
                                                    std::string captureName, std::string renderName,
                                                    SpeakingSink speaking, double micGain,
                                                    double spkGain);

class AudioStream final : public voice::AudioHandler {
 public:
  // Use newAudioStream.
  AudioStream(voice::AudioTransport& client, std::string captureName, std::string renderName,
              SpeakingSink speaking, double micGain, double spkGain);
  ~AudioStream() override;
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // The send switch: captured frames go to the voice client only while it is on; turning it
  // off ends the transmission (the capture path's setSending).
  Status StartSource();
  Status StopSource();

  // Switch one device while the stream runs: the name is stored, the old device released,
  // then the new one opened. On failure the stream runs without that device.
  Status setCaptureDevice(const std::string& name);
  Status setRenderDevice(const std::string& name);

  void setMicGain(double gain);
  void setSpeakerVolume(double gain);
  void setUserVolume(const std::string& id, double gain);

  // Detach from the client, stop the worker, release both devices, close the outgoing queue;
  // the own avatar, when reported speaking, is reported not speaking (the worker's last act).
  // Called once; later calls do nothing.
  void Destroy();

  // AudioHandler: the client's receive thread hands incoming voice to the playback path.
  void onVoice(const voice::ReceivedVoice& frame) override;
  void onVoiceIdentity(std::uint32_t sender, std::string_view id) override;
  void onVoiceEnd(std::uint32_t sender) override;
  void onVoiceEndAll() override;
  voice::TimePoint onTimer(voice::TimePoint now) override;

  // Whether each device is open, for whoever watches the stream.
  bool captureOpen();
  bool playbackOpen();

 private:
  friend Result<std::unique_ptr<AudioStream>> newAudioStream(voice::AudioTransport&, std::string,
                                                             std::string, SpeakingSink, double,
                                                             double);

  // Open and start one device and keep it; the field must be empty.
  Status openCapture(backend::Backend& context) REQUIRES(mu_);
  Status openPlayback(backend::Backend& context) REQUIRES(mu_);
  // Release one device, if open.
  void closeCapture() REQUIRES(mu_);
  void closePlayback() REQUIRES(mu_);

  void startWorker();

  voice::AudioTransport& client_;
  voice::AudioHandlerLink link_ = 0;
  bool attached_ = false;
  std::unique_ptr<voice::VoiceSender> sender_;  // used by the capture worker only
  const std::size_t frameSize_;

  Mutex mu_;  // the stream lock: guards the names and the devices
  std::string captureName_ GUARDED_BY(mu_);
  std::string renderName_ GUARDED_BY(mu_);
  std::unique_ptr<backend::Device> capDevice_ GUARDED_BY(mu_);
  std::unique_ptr<backend::Device> playDevice_ GUARDED_BY(mu_);

  CapturePath capture_;
  PlaybackPath playback_;
  std::jthread worker_;
  bool destroyed_ = false;  // Destroy runs once (callers hold the bridge's audio lock)
};

}  // namespace parlotta::audio
