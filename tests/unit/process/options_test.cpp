// The microphone's switches on the command line: on unless turned off, each on its own, in
// every form a switch takes.

#include "process/options.h"

#include <gtest/gtest.h>

namespace parlotta::process {
namespace {

TEST(CommandLineSwitches, TheMicrophonesCleanUpIsOnUnlessTurnedOff) {
  const struct {
    std::vector<std::string> args;
    bool echo;
    bool noise;
  } cases[] = {
      {{}, true, true},
      {{"-echo-cancellation=false"}, false, true},
      {{"--noise-suppression=0"}, true, false},
      {{"-echo-cancellation=0", "-noise-suppression=false"}, false, false},
      {{"-noise-suppression=false", "-noise-suppression"}, true, true},
      {{"-echo-cancellation=false", "-echo-cancellation=1", "-exit-on-disconnect"}, true, true},
      {{"--", "-echo-cancellation=false"}, true, true},
  };
  for (const auto& c : cases) {
    const ParsedCommandLine parsed = parseCommandLine(c.args);
    const std::string label = c.args.empty() ? "(none)" : c.args.front();
    ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::run) << label << ": " << parsed.problem;
    EXPECT_EQ(parsed.options.echoCancellation, c.echo) << label;
    EXPECT_EQ(parsed.options.noiseSuppression, c.noise) << label;
  }
}

}  // namespace
}  // namespace parlotta::process
