#pragma once
// The audio stream: the running audio engine of one voice session. It holds the open capture
// and playback devices, the send switch, the capture worker that cleans, encodes and sends the
// microphone's frames, and the playback path that incoming voices are written to. What the
// playback device is handed is the far end of the microphone's echo canceller.
//
// Ownership: the bridge's audio owns the stream; the stream owns its devices, its worker, and
// both paths. The device callbacks and the worker refer to the stream without owning it: the
// devices are released (no callback runs after that) and the worker joined before the paths
// go. The stream refers to the voice client, which outlives it, and is the client's audio
// handler (not owned by the client) until Destroy detaches it.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "audio/backend/backend.h"
#include "audio/capture.h"
#include "audio/device_recovery.h"
#include "audio/echo_reference.h"
#include "audio/playback.h"
#include "audio/speaking_sink.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/own_place.h"
#include "voice/audio_transport.h"

namespace parlotta::audio {

class AudioStream;

// Told, on the stream's worker, that a device stopped on its own: its kind and the error
// ("playback device \"Headset\" stopped: pulseaudio: Connection terminated"). Once per loss.
using DeviceLossSink = std::function<void(backend::DeviceType type, const Error& error)>;

// Creates and starts a stream: both devices running, registered as the client's audio
// handler, the capture worker started, sending off. A failure leaves nothing running. The
// listener, if given, is where the own avatar stands: remote voices are placed against it. It
// must outlive the stream.
Result<std::unique_ptr<AudioStream>> newAudioStream(voice::AudioTransport& client,
                                                    std::string captureName, std::string renderName,
                                                    SpeakingSink speaking, double micGain,
                                                    double spkGain, DeviceLossSink lost = {},
                                                    const OwnPlace* listener = nullptr);

class AudioStream final : public voice::AudioHandler {
 public:
  // Use newAudioStream.
  AudioStream(voice::AudioTransport& client, std::string captureName, std::string renderName,
              SpeakingSink speaking, double micGain, double spkGain, DeviceLossSink lost = {},
              const OwnPlace* listener = nullptr);
  ~AudioStream() override;
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // The send switch: captured frames go to the voice client only while it is on; turning it
  // off ends the transmission (the capture path's setSending).
  Status StartSource();
  Status StopSource();

  // Switch one device while the stream runs: the name is stored, the old device released,
  // then the new one opened. On failure the stream runs without that device. While a device
  // of that kind is lost (see below), only the name is stored, and the next try to reopen
  // comes at once with it.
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
  voice::AudioSchedule onTimer(voice::TimePoint now) override;

  // A device that stops on its own (the sound server went away or restarted, the device was
  // removed) is released by the worker, logged and told to the loss sink once; the worker
  // then reopens it on a back-off, on the device the viewer chose last, without a log line
  // per try, and logs when it is back. A microphone that stops ends the transmission.

  // Whether each device is open, for whoever watches the stream.
  bool captureOpen();
  bool playbackOpen();

 private:
  friend Result<std::unique_ptr<AudioStream>> newAudioStream(voice::AudioTransport&, std::string,
                                                             std::string, SpeakingSink, double,
                                                             double, DeviceLossSink,
                                                             const OwnPlace*);

  // Open and start one device and keep it; the field must be empty. A reopening wants the
  // chosen device itself: a name that the sound system does not show (yet) fails.
  enum class Fallback { toDefault, none };
  Status openCapture(backend::Backend& context, Fallback fallback = Fallback::toDefault)
      REQUIRES(mu_);
  Status openPlayback(backend::Backend& context, Fallback fallback = Fallback::toDefault)
      REQUIRES(mu_);
  // Release one device, if open.
  void closeCapture() REQUIRES(mu_);
  void closePlayback() REQUIRES(mu_);

  void startWorker();
  // A device's failure callback: the loss noted, the worker woken.
  backend::FailureCallback lossCallback(backend::DeviceType type);

  // The worker's chore: the lost devices released and told, and the reopening tries that
  // fall due. Returns when it wants to run next.
  Clock::time_point keepDevices(Clock::time_point now);
  void releaseLost(backend::DeviceType type, const Error& cause);
  void reopen(backend::DeviceType type, Clock::time_point now);
  // A device switch while the device is lost: the name is kept for the next try, at once.
  bool deferWhileLost(backend::DeviceType type, const std::string& name) REQUIRES(mu_);

  voice::AudioTransport& client_;
  voice::AudioHandlerLink link_ = 0;
  bool attached_ = false;
  std::unique_ptr<voice::VoiceSender> sender_;  // used by the capture worker only
  const std::size_t frameSize_;
  const DeviceLossSink lossSink_;
  DeviceRecovery recovery_;

  Mutex mu_;  // the stream lock: guards the names and the devices
  std::string captureName_ GUARDED_BY(mu_);
  std::string renderName_ GUARDED_BY(mu_);
  std::unique_ptr<backend::Device> capDevice_ GUARDED_BY(mu_);
  std::unique_ptr<backend::Device> playDevice_ GUARDED_BY(mu_);
  std::string captureShown_ GUARDED_BY(mu_);  // the open devices' names in log lines
  std::string renderShown_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;  // Destroy has begun: nothing is reopened

  // The far end goes from the playback callback to the capture worker, when echo is cancelled.
  EchoReference farEnd_;
  CapturePath capture_;
  const bool cancelsEcho_;  // as the capture path's clean-up was made
  PlaybackPath playback_;
  std::jthread worker_;
  bool destroyed_ = false;  // Destroy runs once (callers hold the bridge's audio lock)
};

}  // namespace parlotta::audio
