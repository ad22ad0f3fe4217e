#pragma once
// The parties of a process benchmark: a helper with its own PulseAudio server (a pipe speaker
// and a pipe microphone) and its viewer, connected to a voice server; and a test client (our
// own voice client) straight to the server.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/helper_process.h"
#include "fixtures/pulse.h"
#include "voice/client.h"

namespace parlotta::bench {

[[noreturn]] inline void partyFailed(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

class HelperParty {
 public:
  // The pipe devices carry `pipeChannels` copies of the sound (see testing::VirtualDevice).
  explicit HelperParty(int pipeChannels = 1) {
    if (auto failed =
            pulse_.start({.speakers = {{"speaker", "Bench Speaker", true, pipeChannels}},
                          .microphones = {{"mic", "Bench Microphone", false, pipeChannels}},
                          .defaultSpeaker = "speaker",
                          .defaultMicrophone = "mic"});
        !failed.empty()) {
      partyFailed("pulseaudio: " + failed);
    }
  }
  // Starts the helper (with the environment given besides its PulseAudio server) and connects
  // it to the server on 127.0.0.1, recording; the viewer's events are read and dropped from
  // then on.
  void join(const std::string& binary, const std::string& name, const std::string& agentId,
            int serverPort, const testing::EnvChanges& env = {}) {
    using namespace std::chrono_literals;
    testing::HelperOptions options;
    options.binary = binary;
    options.env = env;
    options.env["PULSE_SERVER"] = pulse_.address();
    if (auto failed = helper_.start(options); !failed.empty()) partyFailed("helper: " + failed);
    if (auto failed = viewer_.connect(helper_.port()); !failed.empty()) {
      partyFailed("viewer: " + failed);
    }
    viewer_.sendJson({{"cmd", "hello"}, {"agentName", name}, {"agentId", agentId}});
    viewer_.sendJson({{"cmd", "connect"}, {"host", "127.0.0.1"}, {"port", serverPort}});
    if (viewer_.waitForEvent("connected", 20s).is_null()) {
      partyFailed("no connected: " + helper_.logText());
    }
    if (!pulse_.waitForStreams(false, [](const auto& s) { return s.size() == 1; })) {
      partyFailed("the helper does not record");
    }
    reader_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) viewer_.readLine(100ms);
    });
  }
  ~HelperParty() {
    if (reader_.joinable()) {
      reader_.request_stop();
      reader_.join();
    }
    viewer_.close();
    helper_.stop();
    if (std::getenv("PARLOTTA_BENCH_LOG")) {
      std::printf("%s%s\n", helper_.logText().c_str(), helper_.stderrText().c_str());
    }
  }
  HelperParty(const HelperParty&) = delete;
  HelperParty& operator=(const HelperParty&) = delete;

  std::string fifo(const std::string& device) const { return pulse_.fifoPath(device); }
  std::string pulseAddress() const { return pulse_.address(); }
  const testing::HelperProcess& helper() const { return helper_; }
  testing::HelperProcess& helper() { return helper_; }

 private:
  testing::PulseServer pulse_;
  testing::HelperProcess helper_;
  testing::ViewerConnection viewer_;
  std::jthread reader_;
};

// A test client of that name, connected straight to the server.
inline std::shared_ptr<voice::Client> dialTestClient(const voice::DialAddress& server,
                                                     const std::string& name) {
  auto tls = voice::TlsContext::create("", "");
  if (!tls) partyFailed("tls: " + tls.error().message());
  voice::ClientConfig config;
  config.userName = name;
  auto client = voice::Client::dial(server, std::move(config), *tls, {});
  if (!client) partyFailed(name + ": " + client.error().message());
  return std::move(*client);
}

}  // namespace parlotta::bench
