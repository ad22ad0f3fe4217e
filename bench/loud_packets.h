#pragma once
// An audio handler for a benchmark's listening test client: notes when each voice packet with
// a loud sample arrives (decoded here, as it comes).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "voice/audio_transport.h"
#include "voice/opus_codec.h"

namespace parlotta::bench {

class LoudPacketClock final : public voice::AudioHandler {
 public:
  void onVoice(const voice::ReceivedVoice& frame) override {
    if (!decoder_) decoder_ = voice::OpusPacketDecoder::create().value();
    auto samples = decoder_->decode(frame.opus);
    if (!samples) return;
    int peak = 0;
    for (std::int16_t s : *samples) peak = std::max(peak, std::abs(int(s)));
    if (peak < 8000) return;
    std::lock_guard lock(mutex_);
    loud_.push_back(std::chrono::steady_clock::now());
    changed_.notify_all();
  }
  void onVoiceIdentity(std::uint32_t, std::string_view) override {}
  void onVoiceEnd(std::uint32_t) override {}
  void onVoiceEndAll() override {}
  voice::AudioSchedule onTimer(voice::TimePoint) override { return {}; }
  // The first loud packet after the instant, waiting up to the timeout.
  std::optional<std::chrono::steady_clock::time_point> firstAfter(
      std::chrono::steady_clock::time_point from, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> found;
    changed_.wait_for(lock, timeout, [&] {
      for (auto at : loud_) {
        if (at >= from) {
          found = at;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::steady_clock::time_point> loud_;
  std::optional<voice::OpusPacketDecoder> decoder_;  // the receive thread's
};

}  // namespace parlotta::bench
