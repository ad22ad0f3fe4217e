#include "audio/capture.h"

#include <mutex>
#include <string>
#include <utility>

#include "audio/gain.h"
#include "audio/own_voice_activity.h"
#include "audio/voice_activity.h"
#include "common/log.h"
#include "common/queue.h"

namespace parlotta::audio {
namespace {

// Blocks that may wait between the capture callback and the worker.
constexpr std::size_t kCaptureQueueBlocks = 64;
// Samples per frame when none is given: 10 ms at 48 kHz.
constexpr std::size_t kDefaultFrameSize = 480;
// At least this long between two microphone level log lines.
constexpr std::chrono::seconds kLevelLogPeriod{2};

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
  State(std::size_t frameSizeIn, double micGainIn, SpeakingSink speakingSink, const Clock& clockRef)
      : frameSize(frameSizeIn > 0 ? frameSizeIn : kDefaultFrameSize),
        speaking(std::move(speakingSink)),
        clock(clockRef),
        micGain(clampStreamGain(micGainIn)),
        ownVoice(clock.now()),
        levelLog(clock.now()) {}

  const std::size_t frameSize;
  const SpeakingSink speaking;
  const Clock& clock;
  BoundedQueue<voice::Samples> capCh{kCaptureQueueBlocks};

  std::mutex gainMu;  // guards micGain
  double micGain;

  // The capture worker's own state.
  OwnVoiceActivity ownVoice;
  MicLevelLog levelLog;
};

CapturePath::CapturePath(std::size_t frameSize, double micGain, SpeakingSink speaking,
                         const Clock& clock)
    : state_(std::make_unique<State>(frameSize, micGain, std::move(speaking), clock)) {}

CapturePath::~CapturePath() = default;

void CapturePath::onCapture(std::span<const std::byte> input) {
  const std::size_t count = input.size() / 2;
  if (count == 0) return;
  voice::Samples block(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto low = static_cast<std::uint16_t>(input[2 * i]);
    const auto high = static_cast<std::uint16_t>(input[2 * i + 1]);
    block[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
  }
  state_->capCh.tryPush(std::move(block));
}

void CapturePath::setMicGain(double gain) {
  std::lock_guard lock(state_->gainMu);
  state_->micGain = clampStreamGain(gain);
}

void CapturePath::captureLoop(std::stop_token stop, SendSwitch& sendSwitch,
                              const std::shared_ptr<voice::OutgoingQueue>& outgoing) {
  const std::size_t frameSize = state_->frameSize;
  voice::Samples pending;
  pending.reserve(4 * frameSize);
  while (!stop.stop_requested()) {
    std::optional<voice::Samples> block = state_->capCh.pop(stop);
    if (!block) return;  // stop: blocks still queued are dropped
    pending.insert(pending.end(), block->begin(), block->end());
    std::size_t used = 0;
    while (pending.size() - used >= frameSize && !stop.stop_requested()) {
      const auto first = pending.begin() + static_cast<std::ptrdiff_t>(used);
      voice::Samples frame(first, first + static_cast<std::ptrdiff_t>(frameSize));
      used += frameSize;
      processOutgoing(std::move(frame), stop, sendSwitch, outgoing.get());
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  }
}

void CapturePath::processOutgoing(voice::Samples frame, std::stop_token stop,
                                  SendSwitch& sendSwitch, voice::OutgoingQueue* outgoing) {
  State& state = *state_;
  double gain = 1.0;
  {
    std::lock_guard lock(state.gainMu);
    gain = state.micGain;
  }
  const double sumSquares = applyGainInPlace(frame, gain);
  state.levelLog.add(sumSquares, frame.size(), state.clock.now());

  const bool sending = sendSwitch.sending();
  state.ownVoice.add(sumSquares, frame.size());
  if (state.speaking) {
    const Clock::time_point now = state.clock.now();
    if (state.ownVoice.due(now)) {
      if (const auto report = state.ownVoice.evaluate(sending, now)) {
        static const std::string kOwnAvatar;
        state.speaking(kOwnAvatar, report->speaking, report->level);
      }
    }
  }

  if (!sending || outgoing == nullptr) return;
  outgoing->put(std::move(frame), stop);  // on stop or close the frame is dropped
}

}  // namespace parlotta::audio
