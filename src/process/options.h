#pragma once
// The command line: the control listen address, whether to end with the owning viewer, and the
// microphone's clean-up.

#include <string>
#include <vector>

namespace parlotta::process {

struct Options {
  std::string addr = "127.0.0.1:44130";
  bool exitOnDisconnect = false;
  bool echoCancellation = true;
  bool noiseSuppression = true;
};

struct ParsedCommandLine {
  enum class Outcome { run, help, malformed };
  Outcome outcome = Outcome::run;
  Options options;
  std::string problem;  // for malformed: what is wrong, naming the option
};

// Parses the arguments after the program name. An option has one or two leading dashes;
// "addr" takes its value after '=' or in the next argument; "exit-on-disconnect" stands
// alone or takes true, false, 1 or 0 after '='. Parsing stops at the first argument that is
// not an option, or after "--"; what follows is ignored. h or help asks for the usage.
// "echo-cancellation" and "noise-suppression" are switches like "exit-on-disconnect".
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// Every option with its help text and default.
std::string usageText(const std::string& program);

}  // namespace parlotta::process
