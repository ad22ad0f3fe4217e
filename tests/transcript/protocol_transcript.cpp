// protocol_transcript: runs one viewer's whole session against the real helper, a real Murmur
// and real PulseAudio servers, as the process tests start them, and prints every line that
// crossed that viewer's control socket, in the order seen, as the transcript section of
// docs/control-protocol.md (scripts/transcript puts it there).
//
// Ada's viewer drives its helper through the commands; Bo, a second avatar with a helper of its
// own, joins the same channel and speaks, so that Ada's transcript shows another participant.
// Exit status 1, with the reason on standard error, when a step does not happen in time.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/helper_process.h"
#include "fixtures/murmur.h"
#include "fixtures/pulse.h"
#include "fixtures/speech.h"

namespace parlotta::testing {
namespace {

using Samples = std::vector<std::int16_t>;

const std::string kAdaId = "5a3c2e1d-7b4f-4e8a-9c6d-0f1e2d3c4b5a";
const std::string kBoId = "b0c1d2e3-f4a5-4b6c-8d7e-9f0a1b2c3d4e";

struct Failure {
  std::string what;
};

void require(bool ok, const std::string& what) {
  if (!ok) throw Failure{what};
}

Samples speech(const std::string& phrase) {
  Samples samples = parlotta::testing::spokenPhrase(phrase);
  require(!samples.empty(), "espeak-ng or sox failed");
  return samples;
}

// A microphone on a pipe source: like a real one it gives samples all the time, 10 ms at a
// time in real time, silence unless it is given something to say.
class Microphone {
 public:
  explicit Microphone(const std::string& fifo) {
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    require(fd_ >= 0, "microphone FIFO " + fifo + " does not open");
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Microphone() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  void say(const Samples& samples) {
    std::lock_guard lock(mutex_);
    speech_.insert(speech_.end(), samples.begin(), samples.end());
  }

 private:
  void run(const std::stop_token& stop) {
    Samples block(480);
    for (auto next = std::chrono::steady_clock::now(); !stop.stop_requested();
         next += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_until(next);
      std::fill(block.begin(), block.end(), 0);
      {
        std::lock_guard lock(mutex_);
        const std::size_t take = std::min(speech_.size(), block.size());
        std::copy_n(speech_.begin(), take, block.begin());
        speech_.erase(speech_.begin(), speech_.begin() + static_cast<std::ptrdiff_t>(take));
      }
      // A source that nobody records from may leave the FIFO full: the block is then lost.
      [[maybe_unused]] const ssize_t written = ::write(fd_, block.data(), block.size() * 2);
    }
  }

  int fd_ = -1;
  std::mutex mutex_;
  Samples speech_;
  std::jthread thread_;
};

// A command as a viewer would write it: "cmd" first, then the fields in the order given.
using Command = nlohmann::ordered_json;
Command command(const std::string& name, const Command& fields = Command::object()) {
  Command line = {{"cmd", name}};
  for (const auto& [key, value] : fields.items()) line[key] = value;
  return line;
}

// Ada's control connection: the commands as sent and the events as they arrive, in one list.
class Transcript {
 public:
  explicit Transcript(ViewerConnection& viewer) : viewer_(viewer) {
    reader_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::optional<std::string> line = viewer_.readLine(std::chrono::milliseconds(100));
        if (!line) continue;
        Json event = Json::parse(*line, nullptr, false);
        {
          std::lock_guard lock(mutex_);
          lines_.push_back("<- " + *line);
          events_.push_back(std::move(event));
        }
        changed_.notify_all();
      }
    });
  }
  ~Transcript() { stop(); }

  void stop() {
    if (!reader_.joinable()) return;
    reader_.request_stop();
    reader_.join();
  }

  // Sends the command; returns the position of the events that follow it.
  std::size_t send(const Command& command) {
    const std::string line = command.dump();
    std::size_t mark = 0;
    {
      std::lock_guard lock(mutex_);
      lines_.push_back("-> " + line);
      mark = events_.size();
    }
    require(viewer_.sendLine(line), "sending " + line);
    return mark;
  }
  // Sends, then lets what the command causes arrive before the next line is sent.
  void step(const Command& command) {
    send(command);
    settle();
  }

  // Waits for an event at or after `from` that matches.
  void expect(const std::function<bool(const Json&)>& matches, std::size_t from,
              const std::string& what, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    const bool seen = changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (matches(events_[i])) return true;
      }
      return false;
    });
    require(seen, "no " + what);
  }
  void expect(const std::string& name, std::size_t from) {
    expect([&](const Json& e) { return e.value("event", "") == name; }, from, name + " event");
  }

  // Waits until no event has come for the quiet period.
  void settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
    std::unique_lock lock(mutex_);
    for (;;) {
      const std::size_t count = events_.size();
      if (!changed_.wait_for(lock, quiet, [&] { return events_.size() != count; })) return;
    }
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  ViewerConnection& viewer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<Json> events_;
  std::jthread reader_;
};

std::function<bool(const Json&)> speaking(const std::string& id, bool on) {
  return [id, on](const Json& e) {
    return e.value("event", "") == "speaking" && e.value("id", "") == id &&
           e.value("speaking", !on) == on;
  };
}

std::function<bool(const Json&)> rosterWith(const std::string& id) {
  return [id](const Json& e) {
    if (e.value("event", "") != "participants") return false;
    for (const Json& user : e["users"]) {
      if (user.value("id", "") == id) return true;
    }
    return false;
  };
}

std::vector<std::string> run() {
  Murmur murmur;
  require(murmur.start({.channels = {{1, "Lobby"}}}).empty(), "murmurd does not start");

  PulseServer adaSound;
  require(adaSound
              .start({.speakers = {{"speakers", "Built-in Speakers"}, {"headset", "USB Headset"}},
                      .microphones = {{"mic", "Built-in Microphone"},
                                      {"headset_mic", "USB Headset Microphone"}},
                      .defaultSpeaker = "speakers",
                      .defaultMicrophone = "mic"})
              .empty(),
          "PulseAudio for Ada does not start");
  PulseServer boSound;
  require(boSound
              .start({.speakers = {{"speakers", "Speakers"}},
                      .microphones = {{"mic", "Microphone"}},
                      .defaultSpeaker = "speakers",
                      .defaultMicrophone = "mic"})
              .empty(),
          "PulseAudio for Bo does not start");
  Microphone adaMicrophone(adaSound.fifoPath("headset_mic"));
  Microphone boMicrophone(boSound.fifoPath("mic"));

  HelperProcess adaHelper;
  require(adaHelper.start({.env = {{"PULSE_SERVER", adaSound.address()}}}).empty(),
          "Ada's helper does not start");
  ViewerConnection adaViewer;
  require(adaViewer.connect(adaHelper.port()).empty(), "Ada's viewer does not connect");
  Transcript ada(adaViewer);

  try {
    std::size_t at = ada.send(command("hello", {{"agentName", "Ada"}, {"agentId", kAdaId}}));
    ada.expect("ready", at);
    at = ada.send(command("refreshDevices"));
    ada.expect("deviceLists", at);
    ada.step(command("setCaptureDevice", {{"name", "USB Headset Microphone"}}));
    ada.step(command("joinChannel", {{"channel", "Lobby"}}));
    at = ada.send(command("connect", {{"host", "127.0.0.1"}, {"port", murmur.port()}}));
    ada.expect("joined", at);
    ada.expect(rosterWith(kAdaId), at, "roster with Ada's avatar UUID");
    ada.settle();

    // Bo comes into the channel.
    HelperProcess boHelper;
    require(boHelper.start({.env = {{"PULSE_SERVER", boSound.address()}}}).empty(),
            "Bo's helper does not start");
    ViewerConnection boViewer;
    require(boViewer.connect(boHelper.port()).empty(), "Bo's viewer does not connect");
    for (const Command& line :
         {command("hello", {{"agentName", "Bo"}, {"agentId", kBoId}}),
          command("joinChannel", {{"channel", "Lobby"}}),
          command("connect", {{"host", "127.0.0.1"}, {"port", murmur.port()}})}) {
      require(boViewer.sendLine(line.dump()), "Bo's viewer cannot send");
    }
    ada.expect(rosterWith(kBoId), 0, "roster with Bo's avatar UUID");
    ada.settle();

    // Ada speaks, then Bo.
    adaMicrophone.say(speech("hello from Ada"));
    ada.expect(speaking(kAdaId, false), 0, "end of Ada's speaking");
    ada.settle();
    boMicrophone.say(speech("hi Ada, Bo here"));
    ada.expect(speaking(kBoId, false), 0, "end of Bo's speaking");
    ada.settle();

    ada.step(command("setUserVolume", {{"id", kBoId}, {"gain", 0.5}}));
    ada.step(command("setSpeakerVolume", {{"gain", 1.5}}));
    ada.step(command("setRenderDevice", {{"name", "USB Headset"}}));
    ada.step(command("setMute", {{"muted", true}}));
    ada.step(command("setGain", {{"gain", "2"}}));  // a number, written as a text
    ada.step(command("setVolume", {{"gain", 2}}));
    ada.step(command("setPosition", {{"x", 12.5}, {"y", 3}, {"z", 20}}));
    ada.step(command("leaveChannel"));
    at = ada.send(command("joinChannel", {{"channel", "Stage"}}));
    ada.expect("joined", at);
    ada.settle();

    // A connect while connected: the session ends before the next one comes up.
    at = ada.send(command("connect", {{"host", "127.0.0.1"}, {"port", murmur.port()}}));
    ada.expect("connected", at);
    ada.settle();
    at = ada.send(command("disconnect"));
    ada.expect("disconnected", at);
    ada.settle();

    const int closedPort = freeLoopbackPort();
    at = ada.send(command("connect", {{"host", "127.0.0.1"}, {"port", closedPort}}));
    ada.expect("disconnected", at);
    at = ada.send(command("connect", {{"host", "127.0.0.1"},
                                      {"port", murmur.port()},
                                      {"certfile", "/home/ada/voice.pem"},
                                      {"keyfile", "/home/ada/voice.key"}}));
    ada.expect("error", at);
    ada.step(command("disconnect"));
  } catch (Failure& failure) {
    failure.what += "; the transcript so far:";
    for (const std::string& line : ada.lines()) failure.what += "\n" + line;
    failure.what += "\nAda's helper log:\n" + adaHelper.logText();
    throw;
  }
  ada.stop();
  return ada.lines();
}

}  // namespace
}  // namespace parlotta::testing

int main() {
  try {
    for (const std::string& line : parlotta::testing::run()) std::printf("%s\n", line.c_str());
    return 0;
  } catch (const parlotta::testing::Failure& failure) {
    std::fprintf(stderr, "protocol_transcript: %s\n", failure.what.c_str());
    return 1;
  }
}
