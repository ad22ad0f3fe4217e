/*
 * Turns the argument list into options, a request for help or a description of what is wrong. The
 * parser goes from left to right and writes each value over the defaults, so the last of a
 * repeated option wins. It stops at the first error or help request, leaving later arguments
 * unchecked. The usage text takes its defaults from the same structure, so the two cannot drift
 * apart.
 */
#include "process/options.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace parlotta::process {
namespace {

constexpr std::string_view addrName = "addr";
constexpr std::string_view exitName = "exit-on-disconnect";
constexpr std::string_view echoName = "echo-cancellation";
constexpr std::string_view noiseName = "noise-suppression";

// Matching is exact: "True" or an empty value gives nullopt, which the parser reports as
// malformed.
std::optional<bool> parseTruth(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

// The option that a switch of that name sets; null for another name.
bool* switchNamed(Options& options, std::string_view name) {
  if (name == exitName) return &options.exitOnDisconnect;
  if (name == echoName) return &options.echoCancellation;
  if (name == noiseName) return &options.noiseSuppression;
  return nullptr;
}

const char* truthText(bool value) { return value ? "true" : "false"; }

// Starts from a fresh result, so options parsed before the error are dropped and hold their
// defaults.
ParsedCommandLine malformed(std::string problem) {
  ParsedCommandLine out;
  out.outcome = ParsedCommandLine::Outcome::malformed;
  out.problem = std::move(problem);
  return out;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // An empty argument and a lone "-" count as non-options too.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    std::string_view body = arg.substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) break;  // "--" ends the options
    }
    // The body has at least one character here, so the index is valid. This rejects "---addr" and
    // "-=x".
    if (body[0] == '-' || body[0] == '=') return malformed(fmt::format("bad flag syntax: {}", arg));

    const auto equals = body.find('=');
    // Without '=' the position is npos and the name is the whole body. Only the first '=' splits:
    // "-addr=a=b" gives the value "a=b".
    const std::string_view name = body.substr(0, equals);
    const bool hasValue = equals != std::string_view::npos;
    const std::string_view value = hasValue ? body.substr(equals + 1) : std::string_view();

    if (name == addrName) {
      if (hasValue) {
        result.options.addr = std::string(value);
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like, so "-addr -h" sets the address to "-h";
        // the increment keeps it from being parsed again.
        result.options.addr = args[++i];
      } else {
        return malformed(fmt::format("flag needs an argument: -{}", name));
      }
    } else if (bool* flag = switchNamed(result.options, name)) {
      // A bare switch never looks at the next argument: in "-noise-suppression false" the switch
      // turns on and "false" ends the options.
      if (!hasValue) {
        *flag = true;
      } else if (auto truth = parseTruth(value)) {
        *flag = *truth;
      } else {
        return malformed(fmt::format(
            "invalid boolean value \"{}\" for -{}: want true, false, 1 or 0", value, name));
      }
    } else if (name == "h" || name == "help") {
      result.outcome = ParsedCommandLine::Outcome::help;
      return result;
    } else {
      return malformed(fmt::format("flag provided but not defined: -{}", name));
    }
  }
  return result;
}

std::string usageText(const std::string& program) {
  const Options defaults;
  return fmt::format(
      "Usage of {}:\n"
      "  -addr string\n"
      "    \tcontrol socket listen address (default \"{}\")\n"
      "  -echo-cancellation\n"
      "    \ttake the echo of what the speakers play out of the microphone (default {})\n"
      "  -exit-on-disconnect\n"
      "    \texit after the owning viewer disconnects (default {})\n"
      "  -noise-suppression\n"
      "    \tsuppress steady background noise in the microphone (default {})\n",
      program, defaults.addr, truthText(defaults.echoCancellation),
      truthText(defaults.exitOnDisconnect), truthText(defaults.noiseSuppression));
}

}  // namespace parlotta::process
