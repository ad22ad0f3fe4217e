/*
 * Passes 10 ms frames through one WebRTC processing object, which holds the adaptive state shared
 * by both directions: farEnd() gives it the reference, process() then cleans the microphone frame
 * against it. create() hands out an object only once configure() has succeeded, and reset() runs
 * that same configure() again. Both frame methods copy through the single frame_ buffer, so their
 * calls must not overlap. The process-wide switches are separate from the settings an instance
 * fixes at construction.
 */
#include "audio/microphone_processing.h"

#include <fmt/format.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <atomic>

#include "common/audio_format.h"

namespace parlotta::audio {
namespace {

// Two independent atomics: a read that overlaps setProcessSettings() can pair one new value with
// one old.
std::atomic<bool> processEchoCancellation{true};
std::atomic<bool> processNoiseSuppression{true};

const char* onOff(bool on) { return on ? "on" : "off"; }

Error processingError(const char* what, int code) {
  return Error(fmt::format("audio processing: {}: error {}", what, code));
}

}  // namespace

void MicrophoneProcessing::setProcessSettings(const Settings& settings) {
  processEchoCancellation.store(settings.echoCancellation);
  processNoiseSuppression.store(settings.noiseSuppression);
}

MicrophoneProcessing::Settings MicrophoneProcessing::processSettings() {
  return {processEchoCancellation.load(), processNoiseSuppression.load()};
}

std::string MicrophoneProcessing::describe(const Settings& settings) {
  return fmt::format("echo cancellation {}, noise suppression {}", onOff(settings.echoCancellation),
                     onOff(settings.noiseSuppression));
}

Result<std::unique_ptr<MicrophoneProcessing>> MicrophoneProcessing::create(
    const Settings& settings) {
  webrtc::Config config;
  // The config takes ownership of the objects passed to Set, hence the bare new.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<webrtc::AudioProcessing> processing(webrtc::AudioProcessing::Create(config));
  if (!processing) return Error("audio processing: cannot be created");
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<MicrophoneProcessing> made(
      new MicrophoneProcessing(settings, std::move(processing)));
  // On failure the half-configured object is destroyed here and the caller gets only the error.
  if (Status status = made->configure(); !status) return status.error();
  return made;
}

MicrophoneProcessing::MicrophoneProcessing(Settings settings,
                                           std::unique_ptr<webrtc::AudioProcessing> processing)
    : settings_(settings),
      processing_(std::move(processing)),
      frame_(std::make_unique<webrtc::AudioFrame>()) {}

MicrophoneProcessing::~MicrophoneProcessing() = default;

Status MicrophoneProcessing::configure() {
  // The three rates are input, output and far end; the layouts follow in the same order.
  // Initialize also clears the adaptive state, which is what reset() relies on.
  if (int rc = processing_->Initialize(
          sampleRate, sampleRate, sampleRate, webrtc::AudioProcessing::kMono,
          webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono);
      rc != 0) {
    return processingError("initialize", rc);
  }
  webrtc::EchoCancellation* echo = processing_->echo_cancellation();
  if (int rc = echo->Enable(settings_.echoCancellation); rc != 0) {
    return processingError("echo cancellation", rc);
  }
  // The lowest suppression keeps the near-end talker during double talk.
  echo->enable_drift_compensation(false);
  echo->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
  if (int rc = processing_->noise_suppression()->Enable(settings_.noiseSuppression); rc != 0) {
    return processingError("noise suppression", rc);
  }
  processing_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  if (int rc = processing_->high_pass_filter()->Enable(true); rc != 0) {
    return processingError("high-pass filter", rc);
  }
  return {};
}

Status MicrophoneProcessing::reset() { return configure(); }

void MicrophoneProcessing::farEnd(std::span<const std::int16_t> frame) {
  // Without the canceller nothing needs the reference. A frame of another length is dropped whole,
  // never padded or split.
  if (!settings_.echoCancellation || frame.size() != std::size_t(frameSamples)) return;
  frame_->UpdateFrame(0, 0, frame.data(), frame.size(), sampleRate,
                      webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
  processing_->ProcessReverseStream(frame_.get());
}

void MicrophoneProcessing::process(std::span<std::int16_t> frame, int delayMs) {
  if (frame.size() != std::size_t(frameSamples)) return;
  frame_->UpdateFrame(0, 0, frame.data(), frame.size(), sampleRate,
                      webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
  // WebRTC expects the delay anew before each ProcessStream while the canceller is on.
  // Out-of-range hints are pinned: -20 becomes 0, 730 becomes 500.
  processing_->set_stream_delay_ms(std::clamp(delayMs, 0, 500));
  if (processing_->ProcessStream(frame_.get()) != 0) return;  // the frame stays as it came
  std::copy_n(frame_->data_, frame.size(), frame.begin());
}

}  // namespace parlotta::audio
