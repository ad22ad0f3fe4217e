// parlotta: the voice helper a viewer drives over its local control socket.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/microphone_processing.h"
#include "common/log.h"
#include "common/socket.h"
#include "control/session.h"
#include "process/accept_loop.h"
#include "process/helper_log.h"
#include "process/options.h"

namespace {

constexpr const char* programName = "parlotta";

void printUsage() { std::fputs(parlotta::process::usageText(programName).c_str(), stderr); }

}  // namespace

int main(int argc, char** argv) {
  using namespace parlotta;
  // A write to a viewer that has gone comes back as an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = process::parseCommandLine(args);
  switch (parsed.outcome) {
    case process::ParsedCommandLine::Outcome::help:
      printUsage();
      return 0;
    case process::ParsedCommandLine::Outcome::malformed:
      std::fprintf(stderr, "%s\n", parsed.problem.c_str());
      printUsage();
      return 2;
    case process::ParsedCommandLine::Outcome::run:
      break;
  }
  const process::Options& options = parsed.options;
  audio::MicrophoneProcessing::setProcessSettings(
      {.echoCancellation = options.echoCancellation, .noiseSuppression = options.noiseSuppression});

  auto listener = listenTcp(options.addr);
  if (!listener) {
    log::write("listen {}: {}", options.addr, listener.error().message());
    return 1;
  }
  process::setupLogging();
  log::write("parlotta control socket on {}", options.addr);

  const process::ConnectionHandler handle = [](Fd connection) {
    control::handleConn(std::move(connection));
  };
  if (!options.exitOnDisconnect) process::serveEveryViewer(*listener, handle);

  process::serveOwningViewer(*listener, handle);
  log::write("owning viewer disconnected; helper exiting");
  listener->reset();
  // Voice and audio workers of the ended session end with the process, not before it.
  std::_Exit(0);
}
