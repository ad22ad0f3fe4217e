/*
 * Runs the sound of one voice session: captured samples go from the microphone's callback to the
 * capture path, and the playback path fills the output device and takes the incoming voice. One
 * worker thread runs the capture loop and, from within it, looks after lost devices: a failure
 * callback only notes the loss and wakes the worker, which releases the device, reports it and
 * tries to open it again. The lock mu_ covers the device handles, their names and closing_ once
 * the stream runs. Setting up and tearing down each keep a fixed order, since device, client and
 * worker threads all reach into the stream.
 */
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

// Whole frames only: an interval of 2.5 frame durations gives 2 * frameSamples, and one shorter
// than a frame gives 0. A negative count is taken as 0, because the cast to an unsigned size would
// turn it into a huge one.
std::size_t frameSizeFor(const voice::AudioTransport& client) {
  const auto frames = client.audioInterval() / frameDuration;
  return static_cast<std::size_t>(frames > 0 ? frames : 0) * frameSamples;
}

const char* kindName(DeviceType type) {
  return type == DeviceType::capture ? "capture" : "playback";
}

struct OpenedDevice {
  std::unique_ptr<backend::Device> device;
  std::string shown;  // the name in log lines
};

// Open and start one device of the given kind for `requested`. Without a fallback, a name
// that the sound system does not show fails, unlogged.
Result<OpenedDevice> openDevice(backend::Backend& context, DeviceType type,
                                const std::string& requested, bool fallback,
                                backend::DataCallback callback, backend::FailureCallback onFailure,
                                backend::LatencySink onLatency) {
  const char* kind = kindName(type);
  std::optional<ResolvedDevice> resolved =
      fallback ? resolveDeviceID(type, requested) : findDevice(type, requested);
  if (!resolved) return Error(fmt::format("{} device {} not found", kind, quote(requested)));
  auto device = context.open({type, std::move(resolved->id), std::move(callback),
                              std::move(onFailure), std::move(onLatency)});
  if (!device) {
    return device.error().wrap(
        fmt::format("open {} device {}", kind, quote(resolved->displayName)));
  }
  // From start() on the callbacks can run on the device's thread, before the caller has stored the
  // handle, so they must not rely on capDevice_ or playDevice_.
  if (Status started = (*device)->start(); !started) {
    device->reset();  // released before the error is returned
    return started.error().wrap(
        fmt::format("start {} device {}", kind, quote(resolved->displayName)));
  }
  log::write("{} device open: {} (48kHz {} s16, {})", kind, quote(resolved->displayName),
             backend::channelsOf(type) == 2 ? "stereo" : "mono", context.name());
  return OpenedDevice{std::move(device.value()), std::move(resolved->displayName)};
}

// The microphone's clean-up as the process has chosen it, told once per stream in the log.
MicrophoneCleanUp cleanUpFor(EchoReference& farEnd) {
  const MicrophoneProcessing::Settings settings = MicrophoneProcessing::processSettings();
  const std::string chosen = MicrophoneProcessing::describe(settings);
  if (!settings.echoCancellation && !settings.noiseSuppression) {
    log::write("microphone processing: {}", chosen);
    return {};
  }
  // A failure here does not fail the stream: the empty result leaves the microphone without
  // clean-up.
  auto processing = MicrophoneProcessing::create(settings);
  if (!processing) {
    log::write("microphone processing unavailable ({}): {}; the microphone goes out as captured",
               chosen, processing.error().message());
    return {};
  }
  log::write("microphone processing: {}", chosen);
  // The far end is passed only for echo cancellation; with noise suppression alone the pointer is
  // null.
  return {std::move(*processing), settings.echoCancellation ? &farEnd : nullptr};
}

}  // namespace

// The devices are opened before the stream is attached, so a failed open has nothing to detach. On
// an error return the lock, being in the inner scope, is released before the stream is destroyed;
// that matters because Destroy() takes mu_ again.
Result<std::unique_ptr<AudioStream>> newAudioStream(voice::AudioTransport& client,
                                                    std::string captureName, std::string renderName,
                                                    SpeakingSink speaking, double micGain,
                                                    double spkGain, DeviceLossSink lost,
                                                    const OwnPlace* listener) {
  auto context = audioContext();
  if (!context) return context.error();
  auto stream = std::make_unique<AudioStream>(client, std::move(captureName), std::move(renderName),
                                              std::move(speaking), micGain, spkGain,
                                              std::move(lost), listener);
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
  // Comes last, as the worker uses sender_ and may release or reopen the devices.
  stream->startWorker();
  return stream;
}

// Opens nothing yet. Members are initialised in the order the class declares them, so frameSize_
// and farEnd_ have to be declared before capture_, and capture_ before cancelsEcho_. The speaking
// sink is not moved, because both paths take it.
AudioStream::AudioStream(voice::AudioTransport& client, std::string captureName,
                         std::string renderName, SpeakingSink speaking, double micGain,
                         double spkGain, DeviceLossSink lost, const OwnPlace* listener)
    : client_(client),
      frameSize_(frameSizeFor(client_)),
      lossSink_(std::move(lost)),
      captureName_(std::move(captureName)),
      renderName_(std::move(renderName)),
      capture_(frameSize_, micGain, speaking, steadyClock(), cleanUpFor(farEnd_)),
      cancelsEcho_(capture_.cancelsEcho()),
      playback_(spkGain, speaking, steadyClock(), listener) {}

AudioStream::~AudioStream() { Destroy(); }

void AudioStream::startWorker() {
  worker_ = std::jthread([this](std::stop_token stop) {
    capture_.captureLoop(std::move(stop), sender_.get(),
                         [this](Clock::time_point now) { return keepDevices(now); });
  });
}

// Only the send switch changes; the capture device stays open across start and stop.
Status AudioStream::StartSource() {
  capture_.setSending(true);
  return {};
}

Status AudioStream::StopSource() {
  capture_.setSending(false);
  return {};
}

// Called with mu_ held and the old device closed. The handle and shown name change only on
// success, so after a failed try captureShown_ still names the device opened last. captureName_
// stays as chosen even if the fallback opened another.
Status AudioStream::openCapture(backend::Backend& context, Fallback fallback) {
  auto opened = openDevice(
      context, DeviceType::capture, captureName_, fallback == Fallback::toDefault,
      [this](std::span<std::byte>, std::span<const std::byte> input, std::uint32_t) {
        const realtime::RealtimeScope scope;
        capture_.onCapture(input);
      },
      lossCallback(DeviceType::capture),
      [this](std::chrono::microseconds latency) { farEnd_.noteCaptureLatency(latency); });
  if (!opened) return opened.error();
  capDevice_ = std::move(opened->device);
  captureShown_ = std::move(opened->shown);
  // The echo runs from the output to the microphone, so a change of either device calls for this;
  // openPlayback does the same.
  capture_.echoPathChanged();
  return {};
}

Status AudioStream::openPlayback(backend::Backend& context, Fallback fallback) {
  auto opened = openDevice(
      context, DeviceType::playback, renderName_, fallback == Fallback::toDefault,
      [this](std::span<std::byte> output, std::span<const std::byte>, std::uint32_t) {
        const realtime::RealtimeScope scope;
        playback_.onPlayback(output);
        // Has to follow onPlayback, which puts the mix into the output; before that there is
        // nothing to use as the reference.
        if (cancelsEcho_) farEnd_.onPlayed(output);
      },
      lossCallback(DeviceType::playback),
      [this](std::chrono::microseconds latency) { farEnd_.notePlaybackLatency(latency); });
  if (!opened) return opened.error();
  playDevice_ = std::move(opened->device);
  renderShown_ = std::move(opened->shown);
  capture_.echoPathChanged();
  return {};
}

// Does no more than note and wake, so that a device is not released from inside its own callback;
// releaseLost does that on the worker.
backend::FailureCallback AudioStream::lossCallback(DeviceType type) {
  return [this, type](const Error& cause) {
    if (recovery_.noteLost(type, cause)) capture_.wake();
  };
}

void AudioStream::closeCapture() { capDevice_.reset(); }

// Also reached with no device open, as when the stream is destroyed after a loss: resetting an
// empty handle does nothing.
void AudioStream::closePlayback() {
  // The device's callback has returned for the last time once it is released.
  playDevice_.reset();
  playback_.onDeviceClosed();
}

// True means the choice is dealt with and the caller must not open anything. The caller holds mu_
// and has already stored the new name, so the worker's next reopen looks for that one.
bool AudioStream::deferWhileLost(DeviceType type, const std::string& name) {
  if (!recovery_.away(type)) return false;
  const char* kind = kindName(type);
  log::write(
      "{} device {} chosen while the {} device is lost: it opens once the sound system has it",
      kind, quote(name), kind);
  // Before the wake, so that the woken worker already finds the try asked for.
  recovery_.tryNow(type);
  capture_.wake();
  return true;
}

// The name is kept even if the opening fails. mu_ is given up while the context is fetched, and
// openCapture reads captureName_ afresh, so of two overlapping calls the name stored last is used.
Status AudioStream::setCaptureDevice(const std::string& name) {
  {
    MutexLock lock(mu_);
    captureName_ = name;
    if (deferWhileLost(DeviceType::capture, name)) return {};
  }
  auto context = audioContext();
  if (!context) return context.error();
  MutexLock lock(mu_);
  // The old device goes first; if the new one then fails to open, the stream is left without a
  // microphone and the caller gets the error.
  closeCapture();
  Status status = openCapture(**context);
  if (status) recovery_.opened(DeviceType::capture);
  return status;
}

Status AudioStream::setRenderDevice(const std::string& name) {
  {
    MutexLock lock(mu_);
    renderName_ = name;
    if (deferWhileLost(DeviceType::playback, name)) return {};
  }
  auto context = audioContext();
  if (!context) return context.error();
  MutexLock lock(mu_);
  // Drops what was queued for the old device, so that the new one does not begin with stale sound.
  playback_.reset();
  closePlayback();
  Status status = openPlayback(**context);
  if (status) recovery_.opened(DeviceType::playback);
  return status;
}

Clock::time_point AudioStream::keepDevices(Clock::time_point now) {
  for (const DeviceType type : {DeviceType::capture, DeviceType::playback}) {
    DeviceRecovery::Step step = recovery_.due(type, now);
    // One step can ask for both; the lost device is released before its successor is opened.
    if (step.lost) releaseLost(type, *step.lost);
    if (step.tryOpen) reopen(type, now);
  }
  return recovery_.next();
}

void AudioStream::releaseLost(DeviceType type, const Error& cause) {
  std::string shown;
  {
    MutexLock lock(mu_);
    if (closing_) return;
    if (type == DeviceType::capture) {
      shown = captureShown_;
      closeCapture();
    } else {
      shown = renderShown_;
      closePlayback();
    }
  }
  // No more samples come from the lost microphone, so the transmission under way is ended here, on
  // the worker that also runs the capture loop with this sender.
  if (type == DeviceType::capture) capture_.endTransmission(sender_.get());
  const Error stopped =
      cause.wrap(fmt::format("{} device {} stopped", kindName(type), quote(shown)));
  log::write("{}; reopening it once the sound system has it", stopped.message());
  // Called without mu_, so the sink may call methods of the stream that take it.
  if (lossSink_) lossSink_(type, stopped);
}

// Opens only the chosen device, without a fallback: a name the sound system does not show yet
// counts as a failed try.
void AudioStream::reopen(DeviceType type, Clock::time_point now) {
  Status status;
  std::string shown;
  {
    MutexLock lock(mu_);
    if (closing_) return;
    auto context = audioContext();
    if (!context) {
      status = context.error();
    } else if (type == DeviceType::capture) {
      status = openCapture(**context, Fallback::none);
      shown = captureShown_;
    } else {
      status = openPlayback(**context, Fallback::none);
      shown = renderShown_;
    }
  }
  // Failures are passed on too. A value back is how long the device was away, and only then is the
  // return logged: 2340 ms reads as 2.3 s.
  const auto away = recovery_.tried(type, static_cast<bool>(status), now);
  if (!away) return;
  log::write("{} device back after {:.1f} s: {}", kindName(type),
             std::chrono::duration<double>(*away).count(), quote(shown));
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

// The caller's time is not used; the playback path has the clock given to its constructor.
voice::AudioSchedule AudioStream::onTimer(voice::TimePoint) { return playback_.onTimer(); }

// Also false between the release of a lost microphone and its reopening.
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
    // Set under mu_, so a worker that gets the lock afterwards leaves releaseLost or reopen at
    // once instead of opening a device again. The lock is given up before the join, since the
    // worker may be waiting for it.
    closing_ = true;
    closeCapture();
    closePlayback();
  }
  // Its last acts send the end mark and end the own avatar's speaking.
  if (worker_.joinable()) worker_.join();
  // Only after the join: the capture loop holds this as a bare pointer.
  sender_.reset();
  // Ending the voices reports those still speaking as silent but also queues what they had
  // buffered, so the reset that empties the queues comes after it.
  playback_.onVoiceEndAll();
  playback_.reset();
}

}  // namespace parlotta::audio
