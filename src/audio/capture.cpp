#include "audio/capture.h"

#include <array>
#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/gain.h"
#include "audio/own_voice_activity.h"
#include "audio/send_schedule.h"
#include "audio/voice_activity.h"
#include "common/audio_format.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/sample_ring.h"
#include "common/thread_role.h"
#include "common/wakeup.h"

namespace parlotta::audio {
namespace {

// At least this long between two microphone level log lines.
constexpr std::chrono::seconds kLevelLogPeriod{2};
// The time from a far-end frame's hand-over to the playback device until a frame that holds
// its echo is captured, when the sound server does not tell it: as far as the devices' buffers
// go (the playback stream's target of 40 ms and a capture fragment of 10 ms).
constexpr int kDeviceDelayGuessMs = 50;
// What the canceller is told beyond the devices' reported delay: the way through the air and
// what the report leaves out. The canceller cancels well when the echo comes up to about 10 ms
// after the delay it is told and up to about 90 ms before it, and hardly at all beyond (its own
// estimate of the delay moves it only after 15 s of far-end talk, and by little); so the
// allowance covers echoes from about 10 ms before the reported delay to 80 ms after it.
constexpr int kAcousticAllowanceMs = 80;
// A frame the clean-up took at least 10 dB out of, from a level above an RMS of 30, counts as
// taken out.
constexpr double kTakenOutRatio = 10;
constexpr double kAudibleSumOfSquares = 30.0 * 30.0;

// How far the devices' smoothed delay may move before the canceller is told another.
constexpr double kDelayStepMs = 25;

// The delay the echo canceller is told, once per frame: the devices' delay as reported,
// smoothed over about a second and held until it moves by more than a step, plus the
// allowance. The reports swing with how full the buffers happen to be at each callback, while
// the time from a sample's hand-over to its echo does not; and each change of the delay told
// moves where the canceller looks for the echo, which it must then learn again.
class EchoDelayHint {
 public:
  int next(int reportedMs) {
    smoothed_ = smoothed_ ? *smoothed_ + (reportedMs - *smoothed_) / 100.0 : double(reportedMs);
    if (!held_ || std::abs(*smoothed_ - *held_) > kDelayStepMs) held_ = *smoothed_;
    return static_cast<int>(std::lround(*held_)) + kAcousticAllowanceMs;
  }
  // Another echo path: its delay is taken afresh.
  void reset() {
    smoothed_.reset();
    held_.reset();
  }

 private:
  std::optional<double> smoothed_;
  std::optional<double> held_;
};
// The speaking sink's id of the own avatar.
const std::string kOwnAvatar;

// The microphone level line in the helper log, at most once per period, so that a silent or
// wrong capture device shows in the log.
class MicLevelLog {
 public:
  explicit MicLevelLog(Clock::time_point start) : lastLog_(start) {}

  void add(double sumSquares, std::size_t count, Clock::time_point now) {
    meter_.add(sumSquares, count);
    if (now - lastLog_ < kLevelLogPeriod) return;
    log::write(
        "mic capture level: rms={:.0f} — >~50 means real audio; ~0 means silent/wrong device",
        meter_.rms());
    meter_.clear();
    lastLog_ = now;
  }

 private:
  LevelMeter meter_;
  Clock::time_point lastLog_;
};

}  // namespace

struct CapturePath::State {
  State(std::size_t frameSizeIn, double micGainIn, SpeakingSink speakingSink, const Clock& clockRef,
        MicrophoneCleanUp cleanUpIn)
      : frameSize(frameSizeIn > 0 ? frameSizeIn : frameSamples),
        speaking(std::move(speakingSink)),
        clock(clockRef),
        cleanUp(std::move(cleanUpIn)),
        micGain(clampStreamGain(micGainIn)),
        ownVoice(clock.now()),
        levelLog(clock.now()) {}

  const std::size_t frameSize;
  const SpeakingSink speaking;
  const Clock& clock;
  // Only the capture worker uses the processing (and reads the far end).
  const MicrophoneCleanUp cleanUp;
  std::atomic<bool> echoPathChanged{false};
  SampleRing ring{kRingSamples};         // device thread -> capture worker
  Wakeup ready;                          // posted by the device thread after each block
  std::atomic<bool> choreWanted{false};  // wake() asked for the worker's chore
  SendSchedule schedule;                 // viewer -> capture worker, at ring positions

  Mutex gainMutex;
  double micGain GUARDED_BY(gainMutex);

  // The capture worker's own state.
  ThreadRole worker{"capture worker"};
  std::uint64_t readPosition GUARDED_BY(worker) = 0;  // samples taken out of the ring
  OwnVoiceActivity ownVoice GUARDED_BY(worker);
  EchoDelayHint echoDelay GUARDED_BY(worker);
  MicLevelLog levelLog GUARDED_BY(worker);
};

CapturePath::CapturePath(std::size_t frameSize, double micGain, SpeakingSink speaking,
                         const Clock& clock, MicrophoneCleanUp cleanUp)
    : state_(std::make_unique<State>(frameSize, micGain, std::move(speaking), clock,
                                     std::move(cleanUp))) {}

CapturePath::~CapturePath() = default;

void CapturePath::onCapture(std::span<const std::byte> input) {
  const std::size_t count = input.size() / 2;
  if (count == 0) return;
  SampleRing& ring = state_->ring;
  if (ring.capacity() - ring.size() < count) return;  // the worker is behind: drop the block
  std::array<std::int16_t, 256> chunk{};
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(chunk.size(), count - done);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = sampleAt(input, done + i);
    ring.write(std::span(chunk.data(), n));
    done += n;
  }
  state_->ready.post();
}

void CapturePath::setMicGain(double gain) {
  MutexLock lock(state_->gainMutex);
  state_->micGain = clampStreamGain(gain);
}

void CapturePath::setSending(bool on) { state_->schedule.set(on, state_->ring.written()); }

bool CapturePath::cancelsEcho() const { return state_->cleanUp.farEnd != nullptr; }

void CapturePath::echoPathChanged() {
  state_->echoPathChanged.store(true, std::memory_order_release);
}

void CapturePath::wake() {
  state_->choreWanted.store(true, std::memory_order_release);
  state_->ready.post();
}

void CapturePath::captureLoop(std::stop_token stop, voice::VoiceSender* sender,
                              const Chore& chore) {
  State& state = *state_;
  RUN_ON(state.worker);
  std::vector<std::int16_t> frame(state.frameSize);
  std::size_t filled = 0;
  Clock::time_point choreDue = Clock::time_point::max();
  for (;;) {
    std::chrono::milliseconds timeout{-1};
    if (choreDue != Clock::time_point::max()) {
      const Clock::time_point now = state.clock.now();
      timeout = choreDue <= now ? std::chrono::milliseconds(0)
                                : std::chrono::ceil<std::chrono::milliseconds>(choreDue - now);
    }
    if (state.ready.wait(stop, timeout) == Wakeup::Woken::stopped) break;
    for (;;) {
      filled += state.ring.read(std::span(frame).subspan(filled));
      if (filled < frame.size()) break;
      const std::uint64_t start = state.readPosition;
      state.readPosition += frame.size();
      processOutgoing(frame, state.schedule.sendsThroughout(start, state.readPosition), sender);
      filled = 0;
    }
    // The chore runs when asked for or due, not on every block the device delivers.
    if (chore) {
      const Clock::time_point now = state.clock.now();
      if (state.choreWanted.exchange(false, std::memory_order_acq_rel) || now >= choreDue) {
        choreDue = chore(now);
      }
    }
  }
  // Samples still in the ring are dropped; the end mark ends the transmission, and a
  // speaking run of the own avatar still open is closed.
  state.readPosition += filled;  // the part of a frame read is dropped too
  endTransmission(sender);
  state.worker.release();  // a later worker on this path takes the role afresh
}

void CapturePath::endTransmission(voice::VoiceSender* sender) {
  State& state = *state_;
  RUN_ON(state.worker);
  if (sender != nullptr) sender->finish();
  if (const auto report = state.ownVoice.end(); report && state.speaking) {
    state.speaking(kOwnAvatar, report->speaking, report->level);
  }
}

bool CapturePath::clean(std::span<std::int16_t> frame) {
  State& state = *state_;
  RUN_ON(state.worker);
  MicrophoneProcessing* processing = state.cleanUp.processing.get();
  if (processing == nullptr) return false;
  EchoReference* farEnd = state.cleanUp.farEnd;
  if (state.echoPathChanged.exchange(false, std::memory_order_acq_rel)) {
    if (Status status = processing->reset(); !status) log::write("{}", status.error().message());
    if (farEnd != nullptr) farEnd->discard();
    state.echoDelay.reset();
  }
  const int delayMs =
      farEnd != nullptr ? state.echoDelay.next(farEnd->deviceDelayMs(kDeviceDelayGuessMs)) : 0;
  const double before = sumOfSquares(frame);
  std::array<std::int16_t, frameSamples> played{};
  for (std::size_t at = 0; at + frameSamples <= frame.size(); at += frameSamples) {
    // Everything played up to now goes in first: the echo in this frame is of earlier audio.
    while (farEnd != nullptr && farEnd->nextFrame(played)) processing->farEnd(played);
    processing->process(frame.subspan(at, frameSamples), delayMs);
  }
  return before > kAudibleSumOfSquares * double(frame.size()) &&
         sumOfSquares(frame) * kTakenOutRatio < before;
}

void CapturePath::processOutgoing(std::span<std::int16_t> frame, bool sending,
                                  voice::VoiceSender* sender) {
  State& state = *state_;
  RUN_ON(state.worker);
  const bool mostlyTakenOut = clean(frame);
  double gain = 1.0;
  {
    MutexLock lock(state.gainMutex);
    gain = state.micGain;
  }
  const double sumSquares = applyGainInPlace(frame, gain);
  state.levelLog.add(sumSquares, frame.size(), state.clock.now());

  // What the clean-up took most of out is the echo of others or the room's noise, not the
  // user's voice: the own voice activity hears it as silence.
  state.ownVoice.add(mostlyTakenOut ? 0.0 : sumSquares, frame.size());
  if (state.speaking) {
    const Clock::time_point now = state.clock.now();
    if (state.ownVoice.due(now)) {
      if (const auto report = state.ownVoice.evaluate(sending, now)) {
        state.speaking(kOwnAvatar, report->speaking, report->level);
      }
    }
  }

  if (sender == nullptr) return;
  if (sending) {
    sender->send(frame);
  } else {
    sender->skip();
  }
}

}  // namespace parlotta::audio
