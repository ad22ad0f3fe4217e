#include "audio/capture.h"

#include <condition_variable>
#include <mutex>

namespace parlotta::audio {

struct CapturePath::State {};

CapturePath::CapturePath(std::size_t, double, SpeakingSink) : state_(std::make_unique<State>()) {}
CapturePath::~CapturePath() = default;
void CapturePath::onCapture(std::span<const std::byte>) {}
void CapturePath::setMicGain(double) {}
void CapturePath::captureLoop(std::stop_token stop, SendSwitch&,
                              const std::shared_ptr<voice::OutgoingQueue>&) {
  // Placeholder until the capture path lands: wait for the stop.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace parlotta::audio
