/*
 * Runs short scripts of puts, steps and resets against a JitterBuffer and compares the outcome
 * with an expected list. One test body interprets every script; the table at the end supplies
 * them. Each packet carries its frame number as its only payload byte, so the playing order can be
 * read back from the packets themselves. Steps and refused puts are recorded in one list in the
 * order they happen, while an accepted put leaves no entry.
 */
#include "audio/jitter_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace parlotta::audio {
namespace {

using Kind = JitterBuffer::Step::Kind;

// What a crafted sequence of puts and steps gives: "p<frame>" for a packet played, "-" for a
// missing frame, "+" for an insertion, "late" / "twice" for a refused put.
struct OrderCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  std::vector<std::string> script;  // "put <frame>", "next" or "reset"
  std::vector<std::string> expected;
};

class JitterBufferOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(JitterBufferOrder, PlaysByPlaceInTheSpurtAndRefusesWhatIsPast) {
  JitterBuffer buffer;
  std::vector<std::string> seen;
  std::vector<int> putFrames;
  for (const std::string& command : GetParam().script) {
    if (command == "next") {
      JitterBuffer::Step step = buffer.next();
      if (step.kind == Kind::packet) {
        seen.push_back("p" + std::to_string(step.packet.opus.at(0)));
      } else {
        seen.push_back(step.kind == Kind::missing ? "-" : "+");
      }
      continue;
    }
    if (command == "reset") {
      buffer.reset();
      // Frame numbers start over with the buffer; a number used before the reset must not be
      // labelled "twice" after it.
      putFrames.clear();
      continue;
    }
    const int frame = std::stoi(command.substr(4));
    JitterBuffer::Packet packet;
    packet.opus = {static_cast<std::uint8_t>(frame)};  // the frame, to tell packets apart
    packet.samples = JitterBuffer::kFrame;
    // put() only tells that it refused, so the label comes from the test's own record. The lookup
    // has to precede the push_back, or every refusal would read "twice".
    const bool twice = std::find(putFrames.begin(), putFrames.end(), frame) != putFrames.end();
    putFrames.push_back(frame);
    if (!buffer.put(frame * JitterBuffer::kFrame, std::move(packet))) {
      seen.push_back(twice ? "twice" : "late");
    }
  }
  EXPECT_EQ(seen, GetParam().expected);
}

// In ALatePacketIsRefused the second "next" finds nothing for frame 1 and gives "-", which uses up
// that place: the put of 1 is then "late", and frame 2 is still in time for the third step.
INSTANTIATE_TEST_SUITE_P(
    Sequences, JitterBufferOrder,
    testing::Values(
        OrderCase{
            "InOrder", {"put 0", "next", "put 1", "next", "put 2", "next"}, {"p0", "p1", "p2"}},
        OrderCase{"ReorderedBeforeTheirTurn",
                  {"put 0", "put 3", "put 2", "put 1", "next", "next", "next", "next"},
                  {"p0", "p1", "p2", "p3"}},
        OrderCase{
            "TheFirstPacketStartsThePlayout", {"put 5", "put 6", "next", "next"}, {"p5", "p6"}},
        OrderCase{"AGapIsMissing", {"put 0", "put 2", "next", "next", "next"}, {"p0", "-", "p2"}},
        OrderCase{"ALatePacketIsRefused",
                  {"put 0", "next", "next", "put 1", "put 2", "next"},
                  {"p0", "-", "late", "p2"}},
        OrderCase{"ADuplicateIsRefused",
                  {"put 0", "put 1", "put 1", "next", "next"},
                  {"twice", "p0", "p1"}},
        OrderCase{"AResetStartsAfresh", {"put 7", "next", "reset", "put 0", "next"}, {"p7", "p0"}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace parlotta::audio
