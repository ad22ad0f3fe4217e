#pragma once
// The audio stream's test fixture: a PulseAudio server shared by the test program, with two
// speakers and two microphones, that every test leaves as it found it; a small stand-in for
// the voice client.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/stream.h"
#include "audio_test_support.h"

namespace parlotta::audio::test {

using parlotta::testing::PulseClientStream;
using Streams = std::vector<PulseClientStream>;

inline const parlotta::testing::PulseSetup& streamSetup() {
  static const parlotta::testing::PulseSetup setup{
      .speakers = {{"usb_speaker", "USB Headset Speaker"}, {"headset", "Headset"}},
      .microphones = {{"usb_mic", "USB Headset Microphone"}, {"desk_mic", "Desk Microphone"}},
      .defaultSpeaker = "usb_speaker",
      .defaultMicrophone = "usb_mic",
  };
  return setup;
}

// The server's verdict on a device that is not there.
inline const std::string kNoDevice = "pulseaudio: No such entity";

inline bool onlyOn(const Streams& streams, const std::string& device) {
  return streams.size() == 1 && streams[0].device == device;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = &SharedPulse::instance(streamSetup());
    ASSERT_EQ(shared_->startError(), "");
  }
  void TearDown() override {
    // Every test leaves the server as it found it: no stream of ours, the devices in order.
    EXPECT_TRUE(server().waitForStreams(true, [](const Streams& s) { return s.empty(); }));
    EXPECT_TRUE(server().waitForStreams(false, [](const Streams& s) { return s.empty(); }));
    if (devicesChanged_) {
      EXPECT_EQ(shared_->restoreDevices(), "");
    }
  }

  parlotta::testing::PulseServer& server() { return shared_->server(); }

  void removeSpeakers() {
    devicesChanged_ = true;
    ASSERT_EQ(server().removeDevice("usb_speaker"), "");
    ASSERT_EQ(server().removeDevice("headset"), "");
  }
  void removeEverything() {
    devicesChanged_ = true;
    ASSERT_EQ(server().removeAllDevices(), "");
  }
  void restore() {
    devicesChanged_ = false;
    ASSERT_EQ(shared_->restoreDevices(), "");
  }

  Result<std::unique_ptr<AudioStream>> create(const std::string& capture,
                                              const std::string& render) {
    return newAudioStream(
        *transport_, capture, render, [](const std::string&, bool, float) {}, 1.0, 1.0,
        [losses = losses_](backend::DeviceType, const Error& error) {
          std::lock_guard lock(losses->mutex);
          losses->messages.push_back(error.message());
        });
  }

  // What the stream told of devices that stopped on their own, in order.
  std::vector<std::string> losses() {
    std::lock_guard lock(losses_->mutex);
    return losses_->messages;
  }

  struct Losses {
    std::mutex mutex;
    std::vector<std::string> messages;
  };
  std::shared_ptr<Losses> losses_ = std::make_shared<Losses>();
  SharedPulse* shared_ = nullptr;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  bool devicesChanged_ = false;
};

}  // namespace parlotta::audio::test
