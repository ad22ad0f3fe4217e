#include "audio/stream.h"

#include <fmt/format.h>

#include "audio/context.h"
#include "audio/devices.h"
#include "common/audio_format.h"
#include "common/log.h"
#include "common/realtime.h"
#include "common/text.h"

namespace parlotta::audio {
namespace {

using backend::DeviceType;

std::size_t frameSizeFor(const voice::AudioTransport& client) {
  const auto frames = client.audioInterval() / frameDuration;
  return static_cast<std::size_t>(frames > 0 ? frames : 0) * frameSamples;
}

// Open and start one device of the given kind for `requested`.
Result<std::unique_ptr<backend::Device>> openDevice(backend::Backend& context, DeviceType type,
                                                    const std::string& requested,
                                                    backend::DataCallback callback) {
  const char* kind = type == DeviceType::capture ? "capture" : "playback";
  ResolvedDevice resolved = resolveDeviceID(type, requested);
  auto device = context.open({type, std::move(resolved.id), std::move(callback)});
  if (!device) {
    return device.error().wrap(fmt::format("open {} device {}", kind, quote(resolved.displayName)));
  }
  if (Status started = (*device)->start(); !started) {
    device->reset();  // released before the error is returned
    return started.error().wrap(
        fmt::format("start {} device {}", kind, quote(resolved.displayName)));
  }
  log::write("{} device open: {} (48kHz mono s16, {})", kind, quote(resolved.displayName),
             context.name());
  return std::move(device.value());
}

}  // namespace

Result<std::unique_ptr<AudioStream>> newAudioStream(voice::AudioTransport& client,
                                                    std::string captureName, std::string renderName,
                                                    SpeakingSink speaking, double micGain,
                                                    double spkGain) {
  auto context = audioContext();
  if (!context) return context.error();
  auto stream = std::make_unique<AudioStream>(client, std::move(captureName), std::move(renderName),
                                              std::move(speaking), micGain, spkGain);
  stream->sender_ = stream->client_.newVoiceSender();
  {
    MutexLock lock(stream->mu_);
    if (Status status = stream->openCapture(**context); !status) return status.error();
    if (Status status = stream->openPlayback(**context); !status) {
      stream->closeCapture();
      return status.error();
    }
  }
  stream->link_ = stream->client_.attachAudioHandler(*stream);
  stream->attached_ = true;
  stream->startWorker();
  return stream;
}

AudioStream::AudioStream(voice::AudioTransport& client, std::string captureName,
                         std::string renderName, SpeakingSink speaking, double micGain,
                         double spkGain)
    : client_(client),
      frameSize_(frameSizeFor(client_)),
      captureName_(std::move(captureName)),
      renderName_(std::move(renderName)),
      capture_(frameSize_, micGain, speaking),
      playback_(spkGain, speaking) {}

AudioStream::~AudioStream() { Destroy(); }

void AudioStream::startWorker() {
  worker_ = std::jthread(
      [this](std::stop_token stop) { capture_.captureLoop(std::move(stop), sender_.get()); });
}

Status AudioStream::StartSource() {
  capture_.setSending(true);
  return {};
}

Status AudioStream::StopSource() {
  capture_.setSending(false);
  return {};
}

Status AudioStream::openCapture(backend::Backend& context) {
  auto device =
      openDevice(context, DeviceType::capture, captureName_,
                 [this](std::span<std::byte>, std::span<const std::byte> input, std::uint32_t) {
                   const realtime::RealtimeScope scope;
                   capture_.onCapture(input);
                 });
  if (!device) return device.error();
  capDevice_ = std::move(device.value());
  return {};
}

Status AudioStream::openPlayback(backend::Backend& context) {
  auto device =
      openDevice(context, DeviceType::playback, renderName_,
                 [this](std::span<std::byte> output, std::span<const std::byte>, std::uint32_t) {
                   const realtime::RealtimeScope scope;
                   playback_.onPlayback(output);
                 });
  if (!device) return device.error();
  playDevice_ = std::move(device.value());
  return {};
}

void AudioStream::closeCapture() { capDevice_.reset(); }

void AudioStream::closePlayback() {
  // The device's callback has returned for the last time once it is released.
  playDevice_.reset();
  playback_.onDeviceClosed();
}

Status AudioStream::setCaptureDevice(const std::string& name) {
  auto context = audioContext();
  if (!context) return context.error();
  MutexLock lock(mu_);
  captureName_ = name;
  closeCapture();
  return openCapture(**context);
}

Status AudioStream::setRenderDevice(const std::string& name) {
  auto context = audioContext();
  if (!context) return context.error();
  MutexLock lock(mu_);
  renderName_ = name;
  playback_.reset();
  closePlayback();
  return openPlayback(**context);
}

void AudioStream::setMicGain(double gain) { capture_.setMicGain(gain); }

void AudioStream::setSpeakerVolume(double gain) { playback_.setSpeakerVolume(gain); }

void AudioStream::setUserVolume(const std::string& id, double gain) {
  playback_.setUserVolume(id, gain);
}

void AudioStream::onVoice(const voice::ReceivedVoice& frame) { playback_.onVoice(frame); }

void AudioStream::onVoiceIdentity(std::uint32_t sender, std::string_view id) {
  playback_.onVoiceIdentity(sender, id);
}

void AudioStream::onVoiceEnd(std::uint32_t sender) { playback_.onVoiceEnd(sender); }

void AudioStream::onVoiceEndAll() { playback_.onVoiceEndAll(); }

voice::TimePoint AudioStream::onTimer(voice::TimePoint) { return playback_.onTimer(); }

bool AudioStream::captureOpen() {
  MutexLock lock(mu_);
  return capDevice_ != nullptr;
}

bool AudioStream::playbackOpen() {
  MutexLock lock(mu_);
  return playDevice_ != nullptr;
}

void AudioStream::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // Detach first: no incoming voice reaches the stream after this.
  if (attached_) {
    client_.detachAudioHandler(link_);
    attached_ = false;
    link_ = 0;
  }
  worker_.request_stop();
  {
    MutexLock lock(mu_);
    closeCapture();
    closePlayback();
  }
  // Its last acts send the held frame marked last and end the own avatar's speaking.
  if (worker_.joinable()) worker_.join();
  sender_.reset();
  playback_.onVoiceEndAll();
  playback_.reset();
}

}  // namespace parlotta::audio
