#pragma once
// Pieces shared by the audio tests: the helper log captured to a file, a small voice client
// stand-in for the stream, an event recorder, and a PulseAudio server shared by one test
// program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/context.h"
#include "bridge/viewer_events.h"
#include "control/json_event.h"
#include "common/log.h"
#include "fixtures/helper_process.h"
#include "fixtures/pulse.h"
#include "recording_sender.h"
#include "voice/audio_transport.h"

namespace parlotta::audio::test {

// The helper log of this test process, written to a private file. Install it before the
// first audio call so that the context's own line is caught too.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  // Where the log stands now; text() from a mark shows only what came after it.
  std::size_t mark() const { return all().size(); }
  std::string since(std::size_t mark) const {
    const std::string text = all();
    return mark < text.size() ? text.substr(mark) : std::string();
  }
  std::string all() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Lines (without their date and time) after the mark.
  std::vector<std::string> linesSince(std::size_t mark) const {
    std::vector<std::string> lines;
    std::istringstream in(since(mark));
    for (std::string line; std::getline(in, line);) {
      // "YYYY/MM/DD HH:MM:SS.micros message"
      const std::size_t first = line.find(' ');
      const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
      lines.push_back(second == std::string::npos ? line : line.substr(second + 1));
    }
    return lines;
  }
  bool hasLineSince(std::size_t mark, const std::string& line) const {
    const auto lines = linesSince(mark);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

 private:
  LogCapture() {
    path_ = dir_.path() + "/parlotta.log";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) log::useFile(fd);
  }
  testing::TempDir dir_;
  std::string path_;
};

// Events the bridge sends, in order.
class RecordingEvents : public bridge::EventSink {
 public:
  void sendEvent(const bridge::ViewerEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(control::toJsonEvent(event));
  }
  std::vector<std::string> errorMessages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const control::Event& event : events_) {
      if (std::get<std::string>(event.at("event")) == "error") {
        out.push_back(std::get<std::string>(event.at("message")));
      }
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<control::Event> events_;
};

// A voice client as far as the audio stream sees one: it hands out recording senders and
// records which handlers are attached.
class FakeTransport : public voice::AudioTransport {
 public:
  std::chrono::nanoseconds audioInterval() const override { return std::chrono::milliseconds(10); }

  std::unique_ptr<voice::VoiceSender> newVoiceSender() override {
    std::lock_guard lock(mutex_);
    auto sender = std::make_unique<ForwardingSender>();
    senders_.push_back(sender->target);
    return sender;
  }

  voice::AudioHandlerLink attachAudioHandler(voice::AudioHandler& handler) override {
    std::lock_guard lock(mutex_);
    handlers_[++lastLink_] = &handler;
    return lastLink_;
  }

  void detachAudioHandler(voice::AudioHandlerLink link) override {
    std::lock_guard lock(mutex_);
    handlers_.erase(link);
    ++detached_;
  }

  std::size_t attachedHandlers() {
    std::lock_guard lock(mutex_);
    return handlers_.size();
  }
  int detachCalls() {
    std::lock_guard lock(mutex_);
    return detached_;
  }
  // Every sender handed out, in order; each outlives the stream that used it.
  std::vector<std::shared_ptr<RecordingSender>> senders() {
    std::lock_guard lock(mutex_);
    return senders_;
  }

 private:
  // The stream owns its sender; the test keeps the recording behind it.
  struct ForwardingSender final : voice::VoiceSender {
    std::shared_ptr<RecordingSender> target = std::make_shared<RecordingSender>();
    void send(std::span<const std::int16_t> frame) override { target->send(frame); }
    void finish() override { target->finish(); }
    void skip() override { target->skip(); }
  };

  std::mutex mutex_;
  std::vector<std::shared_ptr<RecordingSender>> senders_;
  std::map<voice::AudioHandlerLink, voice::AudioHandler*> handlers_;
  voice::AudioHandlerLink lastLink_ = 0;
  int detached_ = 0;
};

// One PulseAudio server for the whole test program, started at first use with the given
// devices; the process's audio context connects to it. Restores the devices on request.
class SharedPulse {
 public:
  static SharedPulse& instance(const testing::PulseSetup& setup) {
    static SharedPulse shared(setup);
    return shared;
  }
  testing::PulseServer& server() { return server_; }
  const std::string& startError() const { return error_; }
  // Puts back exactly the devices of the setup, in their order.
  std::string restoreDevices() {
    if (std::string error = server_.removeAllDevices(); !error.empty()) return error;
    for (const auto& device : setup_.speakers) {
      if (std::string error = server_.addSpeaker(device); !error.empty()) return error;
    }
    for (const auto& device : setup_.microphones) {
      if (std::string error = server_.addMicrophone(device); !error.empty()) return error;
    }
    if (!setup_.defaultSpeaker.empty()) server_.pactl({"set-default-sink", setup_.defaultSpeaker});
    if (!setup_.defaultMicrophone.empty()) {
      server_.pactl({"set-default-source", setup_.defaultMicrophone});
    }
    return {};
  }

 private:
  explicit SharedPulse(const testing::PulseSetup& setup) : setup_(setup) {
    LogCapture::instance();
    error_ = server_.start(setup);
    if (!error_.empty()) return;
    ::setenv("PULSE_SERVER", server_.address().c_str(), 1);
    // The context connects now, so that its lines come before anything a test looks at.
    audioContext();
  }
  testing::PulseSetup setup_;
  testing::PulseServer server_;
  std::string error_;
};

// Polls a condition for a bounded time (a wait, not a measurement).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace parlotta::audio::test
