#pragma once
// A voice wire in the session's place that keeps every packet the outgoing voice writes, read
// back (sequence number, end mark, Opus bytes), for a test to wait for from another thread.
// Each packet is tagged with the test's count of frames captured when it was written.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "voice/outgoing_voice.h"
#include "voice/varint.h"
#include "voice/voice_packet.h"

namespace parlotta::audio::test {

struct WirePacket {
  std::int64_t sequence = 0;
  bool last = false;
  std::vector<std::uint8_t> opus;
  std::int64_t writtenAtFrame = 0;  // the tag when it was written
};

class RecordingWire final : public voice::VoiceWire {
 public:
  bool opusAnnounced() const override { return true; }

  void writeVoice(std::string_view packet) override {
    // Read back as the server relays it: the header, a sender session, then the rest.
    std::string relayed(1, packet.empty() ? '\0' : packet[0]);
    voice::appendVarint(relayed, 1);
    relayed.append(packet.substr(packet.empty() ? 0 : 1));
    const auto parsed = voice::parseVoicePacket(
        {reinterpret_cast<const std::uint8_t*>(relayed.data()), relayed.size()});
    EXPECT_TRUE(parsed.has_value()) << "the outgoing voice wrote a packet that does not parse";
    if (!parsed) return;
    {
      std::lock_guard lock(mutex_);
      packets_.push_back({parsed->sequence,
                          parsed->endOfTransmission,
                          {parsed->opus.begin(), parsed->opus.end()},
                          frame_.load()});
    }
    changed_.notify_all();
  }

  // The tag of the packets written from now on.
  void setFrame(std::int64_t frame) { frame_ = frame; }

  // Every packet so far, once there are at least `count` (waiting at most 20 s, against a
  // hang: then fewer).
  std::vector<WirePacket> waitPackets(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return packets_.size() >= count; });
    return packets_;
  }
  std::vector<WirePacket> packets() {
    std::lock_guard lock(mutex_);
    return packets_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WirePacket> packets_;
  std::atomic<std::int64_t> frame_{0};
};

}  // namespace parlotta::audio::test
