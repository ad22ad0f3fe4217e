// The helper's command line, exit statuses and control listener, run as a real process.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/helper_process.h"

namespace parlotta::testing {
namespace {

// Takes the arguments by value, so the caller's table keeps its placeholders. Only the first
// {port} in each argument is replaced (6 is the placeholder's length), and arguments without one
// pass through unchanged.
std::vector<std::string> withPort(std::vector<std::string> args, int port) {
  for (auto& arg : args) {
    if (const auto at = arg.find("{port}"); at != std::string::npos) arg.replace(at, 6, std::to_string(port));
  }
  return args;
}

// The space goes in only once something has been written, so the text has no leading blank.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) out += (out.empty() ? "" : " ") + arg;
  return out;
}

// Looks for fragments instead of comparing the whole text, so layout and order may change freely.
// The checks are EXPECTs: one run reports every missing fragment, each with the full text.
void expectUsage(const std::string& text) {
  EXPECT_NE(text.find("-addr"), std::string::npos) << text;
  EXPECT_NE(text.find("control socket listen address"), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1:44130"), std::string::npos) << text;
  EXPECT_NE(text.find("-exit-on-disconnect"), std::string::npos) << text;
  EXPECT_NE(text.find("exit after the owning viewer disconnects"), std::string::npos) << text;
  EXPECT_NE(text.find("-echo-cancellation"), std::string::npos) << text;
  EXPECT_NE(text.find("-noise-suppression"), std::string::npos) << text;
  EXPECT_NE(text.find("false"), std::string::npos) << text;
}

TEST(CommandLine, HelpPrintsUsageAndExitsZero) {
  for (const char* arg : {"-h", "--h", "-help", "--help"}) {
    const RunResult run = runHelperToExit({arg});
    EXPECT_TRUE(run.status.isExit(0)) << arg << ": " << run.status.describe();
    // The two streams are joined because the test accepts the usage on either; a malformed command
    // line must print it on stderr.
    expectUsage(run.stderrText + run.stdoutText);
    EXPECT_EQ(run.logText, "") << arg;
  }
}

TEST(CommandLine, MalformedExitsTwoNamingTheProblem) {
  // The rows cover unknown options, an option left without its value, booleans with a value that
  // is not accepted or is empty, and malformed dashes.
  const struct {
    std::vector<std::string> args;
    std::string named;  // a text the message must contain
  } cases[] = {
      {{"-port", "1"}, "port"},
      {{"--port=1"}, "port"},
      {{"-addr"}, "addr"},
      {{"--addr"}, "addr"},
      {{"-exit-on-disconnect=yes"}, "yes"},
      {{"-exit-on-disconnect="}, "exit-on-disconnect"},
      {{"-echo-cancellation=off"}, "off"},
      {{"--noise-suppression="}, "noise-suppression"},
      {{"-addr=127.0.0.1:0", "-bogus"}, "bogus"},
      {{"---addr=127.0.0.1:0"}, "---addr"},
      {{"-=x"}, "-=x"},
  };
  for (const auto& c : cases) {
    const RunResult run = runHelperToExit(c.args);
    // The label is only the first argument, not always the faulty one: the row that fails on
    // -bogus is labelled with its valid -addr.
    const std::string label = c.args.front();
    EXPECT_TRUE(run.status.isExit(2)) << label << ": " << run.status.describe();
    EXPECT_NE(run.stderrText.find(c.named), std::string::npos) << label << ": " << run.stderrText;
    expectUsage(run.stderrText);
    EXPECT_EQ(run.logText, "") << label << ": nothing may be logged before the options are read";
  }
}

// Options that run: the start-up line shows the address, and the mode shows in what happens
// when the first viewer leaves.
TEST(CommandLine, AcceptedFormsAndModes) {
  // Beyond the spellings of each option, the rows pin two parsing rules. A repeated option takes
  // its last value, so the flag followed by =false leaves the mode off. Parsing stops at the first
  // non-option, at "--" or at "-": a later -bogus is then no error, and a later
  // -exit-on-disconnect has no effect.
  const struct {
    std::vector<std::string> args;
    bool exitOnDisconnect;
  } cases[] = {
      {{"-addr", "127.0.0.1:{port}"}, false},
      {{"--addr", "127.0.0.1:{port}"}, false},
      {{"-addr=127.0.0.1:{port}"}, false},
      {{"--addr=127.0.0.1:{port}"}, false},
      {{"-addr=127.0.0.1:{port}", "-exit-on-disconnect"}, true},
      {{"--exit-on-disconnect", "-addr=127.0.0.1:{port}"}, true},
      {{"-addr=127.0.0.1:{port}", "-exit-on-disconnect=true"}, true},
      {{"-addr=127.0.0.1:{port}", "-exit-on-disconnect=1"}, true},
      {{"-addr=127.0.0.1:{port}", "-exit-on-disconnect=false"}, false},
      {{"-addr=127.0.0.1:{port}", "-exit-on-disconnect=0"}, false},
      {{"-exit-on-disconnect", "-exit-on-disconnect=false", "-addr=127.0.0.1:{port}"}, false},
      // A boolean takes no value from the next argument: "false" is the first non-option.
      {{"-addr=127.0.0.1:{port}", "-exit-on-disconnect", "false", "-bogus"}, true},
      {{"-addr=127.0.0.1:{port}", "leftover", "-bogus"}, false},
      {{"-addr=127.0.0.1:{port}", "--", "-exit-on-disconnect"}, false},
      {{"-addr=127.0.0.1:{port}", "-", "-exit-on-disconnect"}, false},
  };
  for (const auto& c : cases) {
    // The port is picked before the start because it must appear in the arguments and again in the
    // expected log line.
    const int port = freeLoopbackPort();
    const auto args = withPort(c.args, port);
    SCOPED_TRACE(joined(args));
    HelperProcess helper;
    HelperOptions options;
    options.args = args;
    options.autoAddr = false;
    // A failed ASSERT leaves the whole test, so the remaining rows are not run; the trace above
    // names the row.
    ASSERT_EQ(helper.start(options), "");
    EXPECT_NE(helper.logText().find("parlotta control socket on 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << helper.logText();

    ViewerConnection first;
    ASSERT_EQ(first.connect(port), "");
    // The hello must be answered before the close: the mode concerns the owning viewer's
    // departure, so the first viewer has to be accepted before it leaves.
    ASSERT_TRUE(first.sendLine(R"({"cmd":"hello","agentName":"A","agentId":"a"})"));
    ASSERT_EQ(first.readLine().value_or("<nothing>"), R"({"event":"ready","version":1})");
    first.close();
    if (c.exitOnDisconnect) {
      EXPECT_TRUE(helper.waitExit().isExit(0));
    } else {
      // Without the mode, a running process is not enough: the helper must also greet a second
      // viewer after the first has gone.
      ViewerConnection second;
      ASSERT_EQ(second.connect(port), "");
      ASSERT_TRUE(second.sendLine(R"({"cmd":"hello"})"));
      EXPECT_EQ(second.readLine().value_or("<nothing>"), R"({"event":"ready","version":1})");
      EXPECT_TRUE(helper.running());
    }
  }
}

TEST(CommandLine, ListenFailureExitsOneBeforeTheLogOpens) {
  // Hold a port so that the helper cannot listen on it.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  // Zero-initialised, so the port is 0 and bind lets the system choose a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // Reads back the port the system chose. length must hold the buffer's size beforehand, as
  // getsockname takes it as input too.
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  // An empty reason leaves the wording open: searching for an empty string succeeds at any
  // position inside the text, so those rows check only the exit status and the form of the line.
  const struct {
    std::string addr;
    std::string reason;  // in the error text after the address
  } cases[] = {
      {busy, "address already in use"},
      {"127.0.0.1", "missing port"},
      {"127.0.0.1:notaport", "unknown port"},
      {"[::1:80", ""},
      {"999.0.0.1:0", ""},
  };
  for (const auto& c : cases) {
    const RunResult run = runHelperToExit({"-addr", c.addr});
    EXPECT_TRUE(run.status.isExit(1)) << c.addr << ": " << run.status.describe();
    const std::string expectedStart = "listen " + c.addr + ": ";
    EXPECT_TRUE(startsWithLogHeader(run.stderrText, false)) << run.stderrText;
    // Only the length of the sample stamp counts: the message must begin at index 20, directly
    // after the date, the time and a space.
    EXPECT_EQ(run.stderrText.find("listen "), std::string("2026/01/31 23:59:59 ").size()) << run.stderrText;
    EXPECT_NE(run.stderrText.find(expectedStart), std::string::npos) << run.stderrText;
    EXPECT_NE(run.stderrText.find(c.reason, expectedStart.size()), std::string::npos) << run.stderrText;
    // One newline means one line of error, so a listen failure must not print the usage as a
    // malformed option does.
    EXPECT_EQ(std::count(run.stderrText.begin(), run.stderrText.end(), '\n'), 1) << run.stderrText;
    EXPECT_EQ(run.logText, "") << c.addr << ": the log file must not be created";
  }
  ::close(holder);
}

TEST(CommandLine, ListensOnEveryAddressFormAndNamesThePeer) {
  // The listen address and the host to dial are separate because they differ in form: ":{port}"
  // names no host, and "[::1]" needs its brackets only beside a port. The peer prefix for the
  // empty host also requires a plain IPv4 peer, not one mapped into IPv6 such as ::ffff:127.0.0.1.
  const struct {
    std::string addrTemplate;
    std::string connectHost;
    std::string peerPrefix;  // how the helper names the viewer
  } cases[] = {
      {"127.0.0.1:{port}", "127.0.0.1", "127.0.0.1:"},
      {":{port}", "127.0.0.1", "127.0.0.1:"},
      {"[::1]:{port}", "::1", "[::1]:"},
      {"localhost:{port}", "127.0.0.1", "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addrTemplate);
    const int port = freeLoopbackPort();
    const std::string addr = withPort({c.addrTemplate}, port).front();
    HelperProcess helper;
    HelperOptions options;
    options.args = {"-addr", addr};
    options.autoAddr = false;
    ASSERT_EQ(helper.start(options), "");
    ViewerConnection viewer;
    ASSERT_EQ(viewer.connect(c.connectHost, port), "");
    ASSERT_TRUE(viewer.sendLine(R"({"cmd":"hello"})"));
    EXPECT_EQ(viewer.readLine().value_or("<nothing>"), R"({"event":"ready","version":1})");
    // The viewer's own local port ties the line to this connection, and the newline ends the
    // number, so that port 5000 cannot match 50001.
    EXPECT_TRUE(helper.waitForLog("viewer connected: " + c.peerPrefix + std::to_string(viewer.localPort()) + "\n"))
        << helper.logText();
    // The log repeats the address as written: localhost is not replaced by a number, and an empty
    // host stays empty.
    EXPECT_NE(helper.logText().find("parlotta control socket on " + addr + "\n"), std::string::npos);
  }
}

// Port 0 lets the system choose the real port, yet the line must still show 0. The newline after
// it rules out a longer number, and no viewer connects here because that line does not tell the
// real port.
TEST(CommandLine, PortZeroIsShownAsWritten) {
  HelperProcess helper;
  HelperOptions options;
  options.args = {"-addr", "127.0.0.1:0"};
  options.autoAddr = false;
  ASSERT_EQ(helper.start(options), "");
  EXPECT_NE(helper.logText().find("parlotta control socket on 127.0.0.1:0\n"), std::string::npos)
      << helper.logText();
}

}  // namespace
}  // namespace parlotta::testing
