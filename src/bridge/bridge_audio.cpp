/*
 * Keeps the viewer's audio choices (mute, gains, device names) and applies them to at most one
 * running audio stream. The choices outlive the stream: they are stored whether or not one runs,
 * and startAudio builds the next stream from them. One lock, audioMu_, guards the stream and these
 * choices, and is held through the whole start, stop or switch. Failures to start or to switch a
 * device go to the log and to the viewer as events.
 */
#include "bridge/bridge_audio.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "audio/devices.h"
#include "common/log.h"
#include "common/text.h"

namespace parlotta::bridge {

BridgeAudio::BridgeAudio(EventSink& events, SpeakingReporter& speaking, const OwnPlace& place)
    : events_(events), speaking_(speaking), place_(place) {}

BridgeAudio::~BridgeAudio() {
  MutexLock lock(audioMu_);
  if (!stream_) return;
  stream_->StopSource();
  stream_->Destroy();
  stream_.reset();
}

void BridgeAudio::startAudio(voice::AudioTransport& client) {
  MutexLock lock(audioMu_);
  if (stream_) {
    log::write("startAudio skipped (client=true stream=true)");
    return;
  }
  // Both sinks capture the members they report to, not the bridge audio, and neither takes
  // audioMu_. They can run on the stream's worker, which Destroy joins while stopAudio holds that
  // lock, so taking it here would deadlock.
  audio::SpeakingSink sink = [&speaking = speaking_](const std::string& id, bool on, float level) {
    speaking.emitSpeaking(id, on, level);
  };
  // A device that stops on its own is told as a failed switch is; the stream reopens it.
  audio::DeviceLossSink lost = [&events = events_](audio::backend::DeviceType type,
                                                   const Error& error) {
    const char* prefix =
        type == audio::backend::DeviceType::capture ? "capture device: " : "render device: ";
    events.sendEvent(Failure{prefix + error.message()});
  };
  auto created = audio::newAudioStream(client, captureDevice_, renderDevice_, std::move(sink),
                                       micGain_, spkGain_, std::move(lost), &place_);
  if (!created) {
    log::write("AUDIO INIT FAILED (audio): {}", created.error().message());
    events_.sendEvent(Failure{"audio init: " + created.error().message()});
    return;
  }
  stream_ = std::move(created.value());
  log::write("audio stream created; muted={}", boolText(muted_));
  // A new stream starts with sending off, so a muted one is left as it is until setMuted(false)
  // calls StartSource.
  if (muted_) return;
  stream_->StartSource();
  log::write("MIC TRANSMITTING (StartSource ok)");
}

void BridgeAudio::stopAudio() {
  MutexLock lock(audioMu_);
  if (!stream_) return;
  stream_->StopSource();
  stream_->Destroy();
  stream_.reset();
}

void BridgeAudio::setMuted(bool muted) {
  MutexLock lock(audioMu_);
  muted_ = muted;
  // Push-to-talk is mute and unmute; a key that repeats sends them by the dozen.
  std::vector<std::string> lines;
  // Only the log lines depend on admit; the switch below is made on every call, logged or not.
  const bool logged = muteLog_.admit(LimitedLog::Clock::now(), lines);
  if (logged) {
    lines.push_back(fmt::format("setMute received: muted={} (stream={})", boolText(muted),
                                boolText(stream_ != nullptr)));
  }
  if (stream_) {
    if (muted) {
      stream_->StopSource();
      if (logged) lines.push_back("mic StopSource (muted)");
    } else {
      stream_->StartSource();
      if (logged) lines.push_back("MIC TRANSMITTING (unmuted, StartSource ok)");
    }
  }
  muteLog_.emit(lines);
}

void BridgeAudio::setMicGain(double gain) {
  MutexLock lock(audioMu_);
  micGain_ = gain;
  if (stream_) stream_->setMicGain(gain);
}

void BridgeAudio::setSpeakerVolume(double gain) {
  MutexLock lock(audioMu_);
  spkGain_ = gain;
  if (stream_) stream_->setSpeakerVolume(gain);
}

void BridgeAudio::setUserVolume(const std::string& id, double gain) {
  MutexLock lock(audioMu_);
  if (stream_) stream_->setUserVolume(id, gain);
}

void BridgeAudio::setCaptureDevice(const std::string& name) {
  MutexLock lock(audioMu_);
  // Stored before the stream is touched, so the choice holds for the next startAudio even when
  // there is no stream or the switch fails.
  captureDevice_ = name;
  log::write("setCaptureDevice: {}", quote(name));
  if (!stream_) return;
  // A failed switch does not end the stream: it runs on without a microphone, and remote voices
  // still play.
  if (Status failed = stream_->setCaptureDevice(name); !failed) {
    log::write("setCaptureDevice failed: {}", failed.error().message());
    events_.sendEvent(Failure{"capture device: " + failed.error().message()});
  }
}

void BridgeAudio::setRenderDevice(const std::string& name) {
  MutexLock lock(audioMu_);
  renderDevice_ = name;
  log::write("setRenderDevice: {}", quote(name));
  if (!stream_) return;
  if (Status failed = stream_->setRenderDevice(name); !failed) {
    log::write("setRenderDevice failed: {}", failed.error().message());
    events_.sendEvent(Failure{"render device: " + failed.error().message()});
  }
}

// Works with or without a stream and takes no lock, as it touches neither the stream nor the
// stored choices.
void BridgeAudio::refreshDevices() {
  audio::DeviceLists lists = audio::enumerateDevices();
  events_.sendEvent(DeviceLists{std::move(lists.capture), std::move(lists.render)});
}

AudioStream* BridgeAudio::stream() {
  MutexLock lock(audioMu_);
  return stream_.get();
}

}  // namespace parlotta::bridge
