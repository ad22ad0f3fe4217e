#pragma once
// What every process benchmark starts from: the helpers to measure, a Murmur, and the
// parties: a helper with its own PulseAudio server (a pipe speaker and a pipe microphone) and
// its viewer, connected to the voice server; and a test client (our own voice client) straight
// to the server. A benchmark that cannot set up says why and exits.

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/own_place.h"
#include "fixtures/helper_process.h"
#include "fixtures/murmur.h"
#include "fixtures/pulse.h"
#include "mumble.pb.h"
#include "voice/client.h"
#include "voice/voice_packet.h"

namespace parlotta::bench {

// "bench_call: what" on standard error, and the benchmark ends.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// The helper binaries named on the command line, else the helper under test.
inline std::vector<std::string> helperBinaries(int argc, char** argv) {
  std::vector<std::string> binaries(argv + 1, argv + argc);
  if (binaries.empty()) binaries.push_back(testing::helperBinary());
  return binaries;
}

inline void startMurmur(testing::Murmur& murmur) {
  if (auto failed = murmur.start(); !failed.empty()) fail("murmur: " + failed);
}

class HelperParty {
 public:
  // The pipe devices carry `pipeChannels` copies of the sound (see testing::VirtualDevice).
  // Without `pipeSpeaker` the speaker is a null sink: what the helper plays goes nowhere.
  explicit HelperParty(int pipeChannels = 1, bool pipeSpeaker = true) {
    if (auto failed =
            pulse_.start({.speakers = {{"speaker", "Bench Speaker", pipeSpeaker, pipeChannels}},
                          .microphones = {{"mic", "Bench Microphone", false, pipeChannels}},
                          .defaultSpeaker = "speaker",
                          .defaultMicrophone = "mic"});
        !failed.empty()) {
      fail("pulseaudio: " + failed);
    }
  }
  // Starts the helper (with the environment given besides its PulseAudio server; an empty
  // binary is the helper under test) and connects it to the server on 127.0.0.1, recording;
  // the viewer's event lines are read from then on and given to `onEvent` if there is one.
  void join(const std::string& binary, const std::string& name, const std::string& agentId,
            int serverPort, const testing::EnvChanges& env = {},
            std::function<void(const std::string&)> onEvent = {}) {
    using namespace std::chrono_literals;
    testing::HelperOptions options;
    options.binary = binary;
    options.env = env;
    options.env["PULSE_SERVER"] = pulse_.address();
    if (auto failed = helper_.start(options); !failed.empty()) fail("helper: " + failed);
    if (auto failed = viewer_.connect(helper_.port()); !failed.empty()) fail("viewer: " + failed);
    viewer_.sendJson({{"cmd", "hello"}, {"agentName", name}, {"agentId", agentId}});
    viewer_.sendJson({{"cmd", "connect"}, {"host", "127.0.0.1"}, {"port", serverPort}});
    if (viewer_.waitForEvent("connected", 20s).is_null()) {
      fail("no connected: " + helper_.logText());
    }
    if (!pulse_.waitForStreams(false, [](const auto& s) { return s.size() == 1; })) {
      fail("the helper does not record");
    }
    reader_ = std::jthread([this, onEvent = std::move(onEvent)](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const auto line = viewer_.readLine(100ms);
        if (line && onEvent) onEvent(*line);
      }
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

  // A command for the helper, as its viewer sends it.
  void send(const testing::Json& command) { viewer_.sendJson(command); }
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

// A test client of that name, connected straight to the server. With a place (which must
// outlive the client), it stands in the helpers' world: its voice packets carry the place's
// position, which Murmur forwards to the helpers.
inline std::shared_ptr<voice::Client> dialTestClient(const voice::DialAddress& server,
                                                     const std::string& name,
                                                     const OwnPlace* place = nullptr) {
  auto tls = voice::TlsContext::create("", "");
  if (!tls) fail("tls: " + tls.error().message());
  voice::ClientConfig config;
  config.userName = name;
  config.ownPlace = place;
  auto client = voice::Client::dial(server, std::move(config), *tls, {});
  if (!client) fail(name + ": " + client.error().message());
  if (place != nullptr) {
    const auto own = (*client)->withModel([](const voice::Model& model) {
      const voice::User* user = model.ownUser();
      return user ? std::optional(user->session) : std::nullopt;
    });
    if (!own) fail(name + ": no own session");
    MumbleProto::UserState state;
    state.set_session(*own);
    state.set_plugin_context(std::string(voice::worldContext));
    (*client)->writeUserState(state);
  }
  return std::move(*client);
}

}  // namespace parlotta::bench
