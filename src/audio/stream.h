#pragma once
// The audio stream: the running audio engine of one voice session. It holds the open capture
// and playback devices, the send switch, the capture worker that feeds the voice client's
// outgoing queue, and the playback path that incoming voices are written to.

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/backend/backend.h"
#include "audio/capture.h"
#include "audio/playback.h"
#include "audio/speaking.h"
#include "common/error.h"
#include "voice/audio_transport.h"

namespace parlotta::audio {

class AudioStream;

// Creates and starts a stream: both devices running, registered as the client's audio
// handler, the capture worker started, sending off. A failure leaves nothing running.
Result<std::shared_ptr<AudioStream>> newAudioStream(std::shared_ptr<voice::AudioTransport> client,
                                                    std::string captureName, std::string renderName,
                                                    SpeakingSink speaking, double micGain,
                                                    double spkGain);

class AudioStream final : public voice::AudioHandler,
                          private CapturePath::SendSwitch,
                          public std::enable_shared_from_this<AudioStream> {
 public:
  // Use newAudioStream.
  AudioStream(std::shared_ptr<voice::AudioTransport> client, std::string captureName,
              std::string renderName, SpeakingSink speaking, double micGain, double spkGain);
  ~AudioStream() override;
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // The send switch: captured frames go to the voice client only while it is on.
  Status StartSource();
  Status StopSource();

  // Switch one device while the stream runs: the name is stored, the old device released,
  // then the new one opened. On failure the stream runs without that device.
  Status setCaptureDevice(const std::string& name);
  Status setRenderDevice(const std::string& name);

  void setMicGain(double gain);
  void setSpeakerVolume(double gain);
  void setUserVolume(const std::string& id, double gain);

  // Detach from the client, stop the worker, release both devices, close the outgoing queue.
  // Called once; later calls do nothing.
  void Destroy();

  void OnAudioStream(voice::IncomingStream stream) override;

  // Whether each device is open, for whoever watches the stream.
  bool captureOpen();
  bool playbackOpen();

 private:
  friend Result<std::shared_ptr<AudioStream>> newAudioStream(std::shared_ptr<voice::AudioTransport>,
                                                             std::string, std::string, SpeakingSink,
                                                             double, double);

  bool sending() override;

  // Open and start one device and keep it; the field must be empty. Caller holds mu_.
  Status openCapture(backend::Backend& context);
  Status openPlayback(backend::Backend& context);
  // Release one device, if open. Caller holds mu_.
  void closeCapture();
  void closePlayback();

  void startWorker();

  const std::shared_ptr<voice::AudioTransport> client_;
  voice::AudioHandlerLink link_ = 0;
  bool attached_ = false;
  std::shared_ptr<voice::OutgoingQueue> outgoing_;
  const std::size_t frameSize_;

  std::mutex mu_;  // the stream lock: guards the names, the devices and sending_
  std::string captureName_;
  std::string renderName_;
  std::unique_ptr<backend::Device> capDevice_;
  std::unique_ptr<backend::Device> playDevice_;
  bool sending_ = false;

  CapturePath capture_;
  PlaybackPath playback_;
  std::jthread worker_;
  bool destroyed_ = false;  // Destroy runs once (callers hold the bridge's audio lock)
};

}  // namespace parlotta::audio
