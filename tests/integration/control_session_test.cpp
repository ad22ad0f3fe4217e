// Viewer control sessions against the real helper process: framing, replies, the line bound,
// several viewers and viewers that vanish.

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/helper_process.h"

namespace parlotta::testing {
namespace {

// Replies are compared byte for byte, so member order and the absence of spaces are part of what
// the tests fix.
constexpr const char* ready = R"({"event":"ready","version":1})";
constexpr const char* badJson = R"({"event":"error","message":"bad json"})";

// The messages of the log's lines, without their date and time.
std::vector<std::string> logMessages(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    // A last line without a feed still counts: its end becomes the end of the text, and the next
    // position then lies past it and ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    const auto afterDate = line.find(' ');
    // The message starts after the second space, the one behind the time. A line with fewer than
    // two spaces has no such header and is kept whole.
    const auto afterTime = afterDate == std::string::npos ? afterDate : line.find(' ', afterDate + 1);
    out.push_back(afterTime == std::string::npos ? line : line.substr(afterTime + 1));
    pos = end + 1;
  }
  return out;
}

// True when a thread of the process is asleep in a write to a socket: on loopback, that is a
// wait for room in the socket's send buffer.
bool blockedWritingSocket(pid_t pid) {
  const std::filesystem::path process = "/proc/" + std::to_string(pid);
  std::error_code error;
  // The error code keeps a process folder that cannot be opened from throwing here; the walk is
  // then empty and the answer is false.
  for (const auto& task : std::filesystem::directory_iterator(process / "task", error)) {
    std::ifstream stat(task.path() / "stat");
    std::string statLine;
    std::getline(stat, statLine);
    // The thread name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one is searched for. The state letter follows it, and "S" is an
    // interruptible sleep.
    const auto afterName = statLine.rfind(')');
    if (afterName == std::string::npos || statLine.compare(afterName, 4, ") S ") != 0) continue;
    // The call it sleeps in: its number, then its arguments in hexadecimal.
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    std::string fd;
    // A thread that is running at this moment shows a word in place of a number, so the extraction
    // fails and the thread is skipped.
    if (!(syscall >> number >> fd)) continue;
    // These calls all take the descriptor as their first argument, which is why the field read
    // after the number can be used as one.
    if (number != SYS_write && number != SYS_sendto && number != SYS_sendmsg &&
        number != SYS_writev) {
      continue;
    }
    // The argument is in hexadecimal and the folder names are decimal: "0x1a" leads to fd/26. A
    // descriptor closed in the meantime sets the error and does not count as a blocked write.
    const auto target = std::filesystem::read_symlink(
        process / "fd" / std::to_string(std::stol(fd, nullptr, 16)), error);
    if (!error && target.string().starts_with("socket:")) return true;
  }
  return false;
}

// Gives each test a fresh helper process with one viewer already connected. The options are used
// in SetUp, so changing them in a test body comes too late for the start. Members are destroyed in
// reverse order, the viewer before the helper.
class ControlSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(helper_.start(options_), "");
    ASSERT_EQ(viewer_.connect(helper_.port()), "");
  }

  // Sends the raw bytes and then a marker command; returns the lines that came before the
  // marker's reply. Every command is answered in order, so nothing can arrive late.
  std::vector<std::string> repliesTo(const std::string& bytes) {
    // The bytes must end with a line feed, or the marker would be joined to their last line and
    // never be answered as itself. An empty result means that the commands drew no reply.
    EXPECT_TRUE(viewer_.sendRaw(bytes));
    EXPECT_TRUE(viewer_.sendLine(R"({"cmd":"marker"})"));
    std::vector<std::string> lines;
    for (;;) {
      auto line = viewer_.readLine();
      // Without a line there is nothing more to wait for; the failure is recorded and the lines so
      // far are returned, so the caller's comparison still shows what did arrive.
      if (!line) {
        ADD_FAILURE() << "no reply to the marker";
        return lines;
      }
      if (*line == R"({"event":"error","message":"unknown cmd: marker"})") return lines;
      lines.push_back(*line);
    }
  }

  HelperOptions options_;
  HelperProcess helper_;
  ViewerConnection viewer_;
};

TEST_F(ControlSession, HelloAnswersReadyAndLogsTheAvatar) {
  ASSERT_TRUE(viewer_.sendLine(R"({"cmd":"hello","agentName":"Ann \"A\"","agentId":"0b8f3c2e-1111-2222-3333-444455556666"})"));
  EXPECT_EQ(viewer_.readLine().value_or("<nothing>"), ready);
  ASSERT_TRUE(helper_.waitForLog("viewer connected: 127.0.0.1:" + std::to_string(viewer_.localPort())));
  ASSERT_TRUE(helper_.waitForLog(
      "hello: agentName=\"Ann \\\"A\\\"\" agentId=\"0b8f3c2e-1111-2222-3333-444455556666\"\n"));
  // This has to be checked before the second hello, which is meant to cause the warning.
  EXPECT_EQ(helper_.logText().find("WARNING"), std::string::npos);

  ASSERT_TRUE(viewer_.sendLine(R"({"cmd":"hello","agentName":"Bo"})"));
  EXPECT_EQ(viewer_.readLine().value_or("<nothing>"), ready);
  const std::string warning =
      "hello: WARNING agentId is empty \xE2\x80\x94 self speaking indicator cannot light without an avatar UUID";
  // Waiting for the warning first means that the log read next already holds the hello line before
  // it.
  ASSERT_TRUE(helper_.waitForLog(warning)) << helper_.logText();
  const auto lines = logMessages(helper_.runLogText());
  const auto hello = std::find(lines.begin(), lines.end(), "hello: agentName=\"Bo\" agentId=\"\"");
  ASSERT_NE(hello, lines.end()) << helper_.runLogText();
  // Guards the dereference below in case the hello line is the last one in the log.
  ASSERT_NE(hello + 1, lines.end());
  EXPECT_EQ(*(hello + 1), warning) << "the warning must be the line right after its hello line";
}

TEST_F(ControlSession, RepliesLineByLine) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> replies;
  } cases[] = {
      {"hello", "{\"cmd\":\"hello\"}\n", {ready}},
      {"carriage return before feed", "{\"cmd\":\"hello\"}\r\n", {ready}},
      {"upper-case member name", "{\"CMD\":\"hello\"}\n", {ready}},
      {"command name is case-sensitive", "{\"cmd\":\"HELLO\"}\n",
       {R"({"event":"error","message":"unknown cmd: HELLO"})"}},
      {"missing cmd", "{}\n", {R"({"event":"error","message":"unknown cmd: "})"}},
      {"null line", "null\n", {R"({"event":"error","message":"unknown cmd: "})"}},
      {"empty line", "\n", {badJson}},
      {"spaces", "   \n", {badJson}},
      {"not json", "hello\n", {badJson}},
      {"array", "[]\n", {badJson}},
      {"gain as text", "{\"cmd\":\"setGain\",\"gain\":\"2\"}\n", {badJson}},
      {"port with fraction", "{\"cmd\":\"connect\",\"port\":44.5}\n", {badJson}},
      {"unused field of the wrong type", "{\"cmd\":\"hello\",\"x\":\"1\"}\n", {badJson}},
      {"trailing text", "{\"cmd\":\"hello\"} x\n", {badJson}},
      {"bad line then good line", "{\n{\"cmd\":\"hello\"}\n", {badJson, ready}},
      {"html-significant text", "{\"cmd\":\"<b>&\"}\n",
       {R"({"event":"error","message":"unknown cmd: \u003cb\u003e\u0026"})"}},
      {"invalid UTF-8", "{\"cmd\":\"a\xFF\"}\n", {"{\"event\":\"error\",\"message\":\"unknown cmd: a\xEF\xBF\xBD\"}"}},
      {"escaped quote", "{\"cmd\":\"a\\\"b\"}\n", {R"({"event":"error","message":"unknown cmd: a\"b"})"}},
      {"extra member with array value", "{\"cmd\":\"setMute\",\"muted\":true,\"extra\":[1,2]}\n", {}},
      {"ignored commands",
       "{\"cmd\":\"setHidden\",\"hidden\":true}\n{\"cmd\":\"setPosition\",\"x\":1,\"y\":2,\"z\":3}\n"
       "{\"cmd\":\"startTuning\"}\n{\"cmd\":\"stopTuning\"}\n",
       {}},
      {"settings without a session",
       "{\"cmd\":\"setGain\",\"gain\":0}\n{\"cmd\":\"setMicGain\",\"gain\":2}\n"
       "{\"cmd\":\"setSpeakerVolume\",\"gain\":0.5}\n{\"cmd\":\"setUserVolume\",\"id\":\"u\",\"gain\":2}\n"
       "{\"cmd\":\"setMute\",\"muted\":false}\n",
       {}},
      {"voice commands without a session",
       "{\"cmd\":\"disconnect\"}\n{\"cmd\":\"leaveChannel\"}\n{\"cmd\":\"joinChannel\",\"channel\":\"Lobby\"}\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repliesTo(c.bytes), c.replies) << c.name;
  }
}

TEST_F(ControlSession, DeviceChoiceBeforeConnectIsLoggedOnly) {
  // An empty list shows that the choice was taken without any reply; the log is then the place
  // where it can be seen, with the name quoted and its inner quotes escaped.
  EXPECT_EQ(repliesTo("{\"cmd\":\"setCaptureDevice\",\"name\":\"Mic \\\"2\\\"\"}\n"), std::vector<std::string>{});
  EXPECT_TRUE(helper_.waitForLog("setCaptureDevice: \"Mic \\\"2\\\"\"\n")) << helper_.logText();
  EXPECT_EQ(repliesTo("{\"cmd\":\"setRenderDevice\",\"name\":\"Speaker\"}\n"), std::vector<std::string>{});
  EXPECT_TRUE(helper_.waitForLog("setRenderDevice: \"Speaker\"\n")) << helper_.logText();
}

TEST_F(ControlSession, RefreshDevicesAnswersDeviceLists) {
  ASSERT_TRUE(viewer_.sendLine(R"({"cmd":"refreshDevices"})"));
  const Json lists = viewer_.waitForEvent("deviceLists", 20s);
  ASSERT_TRUE(lists.is_object());
  EXPECT_TRUE(lists["capture"].is_array());
  EXPECT_TRUE(lists["render"].is_array());
  // The three members are the event name and the two lists. Their contents are left open, because
  // they depend on the devices of the machine.
  EXPECT_EQ(lists.size(), 3u);
}

TEST_F(ControlSession, LastLineWithoutFeedRunsAndCleanEndIsNotAnError) {
  ASSERT_TRUE(viewer_.sendRaw(R"({"cmd":"hello"})"));
  // Only the sending side is closed, so the helper sees the end of input while the viewer can
  // still read the reply.
  viewer_.shutdownSend();
  EXPECT_EQ(viewer_.readLine().value_or("<nothing>"), ready);
  EXPECT_TRUE(viewer_.waitClosedByPeer());
  ASSERT_TRUE(helper_.waitForLog("viewer disconnected"));
  EXPECT_EQ(helper_.logText().find("viewer control read failed"), std::string::npos) << helper_.logText();
}

// A hello padded by an unknown member to exactly the given length, without its line feed.
std::string helloOfLength(std::size_t length) {
  const std::string head = R"({"cmd":"hello","pad":")";
  const std::string tail = R"("})";
  // Head and tail take 22 and 2 bytes, so a length of 100 gets 76 bytes of padding. The length
  // must be at least 24, since the unsigned subtraction would wrap below that.
  return head + std::string(length - head.size() - tail.size(), 'p') + tail;
}

TEST_F(ControlSession, LongestLineIsReadAndOneByteMoreEndsTheSession) {
  // 1048575 bytes, one less than 2^20, is the longest line that is read, not counting its feed.
  // The next case reaches the same size with 1048574 bytes and a carriage return.
  ASSERT_TRUE(viewer_.sendLine(helloOfLength(1048575)));
  EXPECT_EQ(viewer_.readLine(20s).value_or("<nothing>"), ready);
  // The carriage return counts towards the bound.
  ASSERT_TRUE(viewer_.sendRaw(helloOfLength(1048574) + "\r\n"));
  EXPECT_EQ(viewer_.readLine(20s).value_or("<nothing>"), ready);

  viewer_.sendLine(helloOfLength(1048576));  // may fail once the helper has closed
  EXPECT_EQ(viewer_.readLine(20s), std::nullopt) << "no event for a line over the bound";
  EXPECT_TRUE(viewer_.endOfStream());
  ASSERT_TRUE(helper_.waitForLog("viewer disconnected"));
  const std::string log = helper_.logText();
  const auto failed = log.find("viewer control read failed: ");
  ASSERT_NE(failed, std::string::npos) << log;
  // The cause must be logged before the disconnect. The wait above has already shown that the
  // second text is present, so both positions are real.
  EXPECT_LT(failed, log.find("viewer disconnected"));

  // The helper goes on serving.
  ViewerConnection next;
  ASSERT_EQ(next.connect(helper_.port()), "");
  ASSERT_TRUE(next.sendLine(R"({"cmd":"hello"})"));
  EXPECT_EQ(next.readLine().value_or("<nothing>"), ready);
}

TEST_F(ControlSession, TwoViewersAreServedSideBySide) {
  ViewerConnection other;
  ASSERT_EQ(other.connect(helper_.port()), "");
  // Each viewer sends a command of its own name, so a reply sent to the wrong connection would
  // show. The replies are read in the opposite order to the sending, so neither viewer depends on
  // the other having read.
  ASSERT_TRUE(viewer_.sendLine(R"({"cmd":"only-first"})"));
  ASSERT_TRUE(other.sendLine(R"({"cmd":"only-second"})"));
  EXPECT_EQ(other.readLine().value_or("<nothing>"), R"({"event":"error","message":"unknown cmd: only-second"})");
  EXPECT_EQ(viewer_.readLine().value_or("<nothing>"), R"({"event":"error","message":"unknown cmd: only-first"})");

  viewer_.close();
  ASSERT_TRUE(helper_.waitForLog("viewer disconnected"));
  ASSERT_TRUE(other.sendLine(R"({"cmd":"hello"})"));
  EXPECT_EQ(other.readLine().value_or("<nothing>"), ready);
  other.close();
  // Without the exit option the process outlives its last viewer, and the third connection shows
  // that it still accepts new ones.
  ASSERT_TRUE(helper_.running());

  ViewerConnection third;
  ASSERT_EQ(third.connect(helper_.port()), "");
  ASSERT_TRUE(third.sendLine(R"({"cmd":"hello"})"));
  EXPECT_EQ(third.readLine().value_or("<nothing>"), ready);
}

TEST_F(ControlSession, ViewerResettingWithEventsPendingLeavesTheHelperRunning) {
  // Each command draws a reply six times its size ('<' is escaped), and the viewer reads
  // nothing, so the helper ends up blocked writing events. The viewer resets only once the
  // helper is seen blocked in that write: the write then fails, whatever the machine's load.
  const std::string line = "{\"cmd\":\"" + std::string(60000, '<') + "\"}\n";
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += line;
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // a bound for a broken helper
  while (!blockedWritingSocket(helper_.pid())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the helper never blocked writing";
    // Once blocked, the helper may stop taking input, so a send that waits could hang the test.
    // Sending goes on from the first byte not yet taken, which may lie in the middle of a line.
    if (sent < burst.size()) sent += viewer_.sendWithoutWaiting(burst.substr(sent));
    std::this_thread::sleep_for(5ms);
  }
  viewer_.reset();

  ASSERT_TRUE(helper_.waitForLog("viewer disconnected", 20s)) << helper_.logText();
  // The failed write must be logged as such, and it must end only this viewer's session, not the
  // process.
  EXPECT_NE(helper_.runLogText().find("send event: write: "), std::string::npos)
      << helper_.runLogText();
  EXPECT_TRUE(helper_.running());
  ViewerConnection next;
  ASSERT_EQ(next.connect(helper_.port()), "");
  ASSERT_TRUE(next.sendLine(R"({"cmd":"hello"})"));
  EXPECT_EQ(next.readLine().value_or("<nothing>"), ready);
  EXPECT_TRUE(helper_.running());
}

TEST(ExitOnDisconnect, OwningViewerEndsTheProcessAndASecondGetsNothing) {
  HelperProcess helper;
  HelperOptions options;
  options.args = {"-exit-on-disconnect"};
  ASSERT_EQ(helper.start(options), "");
  ViewerConnection owner;
  ASSERT_EQ(owner.connect(helper.port()), "");
  ASSERT_TRUE(owner.sendLine(R"({"cmd":"hello"})"));
  // Waiting for the reply settles that this viewer is the owner before the second one connects.
  ASSERT_EQ(owner.readLine().value_or("<nothing>"), ready);

  ViewerConnection second;
  ASSERT_EQ(second.connect(helper.port()), "") << "the listen queue still takes the connection";
  ASSERT_TRUE(second.sendLine(R"({"cmd":"hello"})"));
  // The owner is still served after the second connection.
  ASSERT_TRUE(owner.sendLine(R"({"cmd":"hello"})"));
  ASSERT_EQ(owner.readLine().value_or("<nothing>"), ready);

  owner.close();
  EXPECT_TRUE(helper.waitExit(10s).isExit(0));
  // No line alone could also mean that the wait ran out; the end of stream checked next shows that
  // the connection was really closed.
  EXPECT_EQ(second.readLine(), std::nullopt) << "the second viewer never gets a reply";
  EXPECT_TRUE(second.endOfStream());

  const std::string log = helper.logText();
  const auto disconnected = log.find("viewer disconnected\n");
  const auto exiting = log.find("owning viewer disconnected; helper exiting\n");
  ASSERT_NE(disconnected, std::string::npos) << log;
  ASSERT_NE(exiting, std::string::npos) << log;
  EXPECT_LT(disconnected, exiting);
  // The first and the last match are at the same place, so the line does not occur a second time.
  EXPECT_EQ(log.find("viewer connected:"), log.rfind("viewer connected:")) << "one session only";
}

}  // namespace
}  // namespace parlotta::testing
