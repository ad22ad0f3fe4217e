/*
 * Checks the exact bytes encodeEvent writes for an event, from the order of keys to the closing
 * newline. Untyped Event maps test escaping, sorting and numbers, while the typed bridge events
 * test the names and members the viewer gets. Floats have a table of their own through
 * formatFloat32, since their text must be the shortest that reads back to the same float. A number
 * that is not finite makes the whole event fail with a message.
 */
#include "control/event_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace parlotta::control {
namespace {

// The expected line includes its final newline, as encodeEvent adds it and the comparison covers
// the full string.
struct Encoded {
  const char* name;
  Event event;
  std::string line;
};

class EncodeEvent : public ::testing::TestWithParam<Encoded> {};

TEST_P(EncodeEvent, WritesTheLineByteForByte) {
  const auto& c = GetParam();
  auto line = encodeEvent(c.event);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  EXPECT_EQ(*line, c.line);
}

// Goes through toJsonEvent, so the text lands in the message member of an event named "error"; the
// escaping cases below all expect that frame around their text.
Event message(std::string text) { return toJsonEvent(bridge::Failure{std::move(text)}); }

// Its level is the only part that varies, which lets one helper serve both the 0.15 case and the
// values that must be refused.
Event speaking(float level) {
  return Event{{"event", std::string("speaking")},
               {"id", std::string("u")},
               {"level", level},
               {"speaking", true}};
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EncodeEvent,
    ::testing::Values(
        Encoded{"Ready", Event{{"event", std::string("ready")}, {"version", std::int64_t{1}}},
                "{\"event\":\"ready\",\"version\":1}\n"},
        Encoded{"KeysInByteOrder",
                Event{{"render", std::vector<std::string>{"b"}},
                      {"event", std::string("deviceLists")},
                      {"capture", std::vector<std::string>{"a", "c"}}},
                "{\"capture\":[\"a\",\"c\"],\"event\":\"deviceLists\",\"render\":[\"b\"]}\n"},
        Encoded{"UpperCaseKeysSortFirst",
                Event{{"event", std::string("e")}, {"Z", true}, {"a", false}},
                "{\"Z\":true,\"a\":false,\"event\":\"e\"}\n"},
        Encoded{"EmptyArrays",
                Event{{"capture", std::vector<std::string>{}},
                      {"event", std::string("deviceLists")},
                      {"render", std::vector<std::string>{}}},
                "{\"capture\":[],\"event\":\"deviceLists\",\"render\":[]}\n"},
        Encoded{"ObjectsWithSortedKeys",
                Event{{"event", std::string("participants")},
                      {"users", std::vector<TextMap>{{{"name", "Ann"}, {"id", "u1"}},
                                                     {{"name", "Bo"}, {"id", "u2"}}}}},
                "{\"event\":\"participants\",\"users\":[{\"id\":\"u1\",\"name\":\"Ann\"},{\"id\":"
                "\"u2\",\"name\":\"Bo\"}]}\n"},
        Encoded{"EmptyRoster",
                Event{{"event", std::string("participants")}, {"users", std::vector<TextMap>{}}},
                "{\"event\":\"participants\",\"users\":[]}\n"},
        Encoded{"NegativeInteger",
                Event{{"event", std::string("e")}, {"n", std::int64_t{-9223372036854775807 - 1}}},
                "{\"event\":\"e\",\"n\":-9223372036854775808}\n"},
        Encoded{"QuoteAndBackslash", message("a\"b\\c"),
                "{\"event\":\"error\",\"message\":\"a\\\"b\\\\c\"}\n"},
        Encoded{"ShortControlEscapes", message("\b\f\n\r\t"),
                "{\"event\":\"error\",\"message\":\"\\b\\f\\n\\r\\t\"}\n"},
        Encoded{"OtherControlsAsHex", message(std::string("\x00\x01\x1f\x0b", 4)),
                "{\"event\":\"error\",\"message\":\"\\u0000\\u0001\\u001f\\u000b\"}\n"},
        Encoded{"DeleteAsIs", message("\x7f"), "{\"event\":\"error\",\"message\":\"\x7f\"}\n"},
        Encoded{"HtmlSafe", message("<a&b>"),
                "{\"event\":\"error\",\"message\":\"\\u003ca\\u0026b\\u003e\"}\n"},
        Encoded{"LineAndParagraphSeparators", message("\xE2\x80\xA8|\xE2\x80\xA9"),
                "{\"event\":\"error\",\"message\":\"\\u2028|\\u2029\"}\n"},
        Encoded{
            "NonAsciiAsIs", message("caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA7"),
            "{\"event\":\"error\",\"message\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA7\"}\n"},
        Encoded{"InvalidBytesAsReplacementEscape",
                message("a\xFF"
                        "b\xC3"),
                "{\"event\":\"error\",\"message\":\"a\\ufffdb\\ufffd\"}\n"},
        Encoded{"TruncatedSequencePerByte", message("\xE2\x82"),
                "{\"event\":\"error\",\"message\":\"\\ufffd\\ufffd\"}\n"},
        Encoded{"QuoteInChannel",
                Event{{"event", std::string("joined")}, {"channel", std::string("Say \"hi\"")}},
                "{\"channel\":\"Say \\\"hi\\\"\",\"event\":\"joined\"}\n"},
        Encoded{"SpeakingAtFloor", speaking(0.15f),
                "{\"event\":\"speaking\",\"id\":\"u\",\"level\":0.15,\"speaking\":true}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Plain digits are used from 1e-6 up to below 1e21, and an exponent outside that range: 1e-6 gives
// 0.000001 but 9.99e-7 keeps its exponent, and 1e20 is written out while 1e21 becomes 1e+21.
// Exponents carry a sign but no leading zeros. 123456789 is stored as 123456792, and 12345679 is
// the shortest run of digits that leads back to it, so a zero fills the last place. Negative zero
// keeps its sign.
TEST(FormatFloat32, ShortestFormThatReadsBack) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.15f, "0.15"},
      {1.0f, "1"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {0.5f, "0.5"},
      {1e-7f, "1e-7"},
      {1e21f, "1e+21"},
      {123456789.0f, "123456790"},
      {1e-6f, "0.000001"},
      {9.99e-7f, "9.99e-7"},
      {1e20f, "100000000000000000000"},
      {-2.5e-10f, "-2.5e-10"},
      {1e-40f, "1e-40"},
      {3.4028235e38f, "3.4028235e+38"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {1.0f / 3.0f, "0.33333334"},
  };
  for (const auto& c : cases) {
    auto text = formatFloat32(c.value);
    ASSERT_TRUE(text.has_value()) << c.text;
    EXPECT_EQ(*text, c.text);
  }
}

// JSON has no form for NaN or infinity, so the encoder must return an error in place of a line.
// The message tells the three values apart, including the sign of an infinity.
TEST(EncodeEventFailure, NonFiniteNumbersDropTheEvent) {
  const struct {
    float value;
    const char* error;
  } cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<float>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<float>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    auto line = encodeEvent(speaking(c.value));
    ASSERT_FALSE(line.has_value()) << c.error;
    EXPECT_EQ(line.error().message(), c.error);
  }
}

// Every typed event the bridge sends, as the viewer reads it.
TEST(EncodeEvent, TypedEventsTakeTheViewersNamesAndMembers) {
  // The expected text leaves out the newline, which is added at the comparison. Some names differ
  // from the type: Failure goes out as "error". Empty members are still written, as "channel":""
  // for Connected and "users":[] for a Participants with nobody in it.
  const struct {
    bridge::ViewerEvent event;
    const char* line;
  } cases[] = {
      {bridge::Ready{}, R"({"event":"ready","version":1})"},
      {bridge::Connected{}, R"({"channel":"","event":"connected"})"},
      {bridge::Disconnected{"read: EOF"}, R"({"event":"disconnected","reason":"read: EOF"})"},
      {bridge::Joined{"Region/Lobby"}, R"({"channel":"Region/Lobby","event":"joined"})"},
      {bridge::Participants{}, R"({"event":"participants","users":[]})"},
      {bridge::Participants{{{"0f8e6c6a-3b0a-4c55-9a55-7d0a4b7e2f11", "Ann"}, {"Bob", "Bob"}}},
       R"({"event":"participants","users":[{"id":"0f8e6c6a-3b0a-4c55-9a55-7d0a4b7e2f11","name":"Ann"},{"id":"Bob","name":"Bob"}]})"},
      {bridge::Speaking{"Bob", true, 0.25F},
       R"({"event":"speaking","id":"Bob","level":0.25,"speaking":true})"},
      {bridge::DeviceLists{{"Mic"}, {}},
       R"({"capture":["Mic"],"event":"deviceLists","render":[]})"},
      {bridge::Failure{"bad json"}, R"({"event":"error","message":"bad json"})"},
  };
  for (const auto& c : cases) {
    auto line = encodeEvent(c.event);
    ASSERT_TRUE(line.has_value()) << c.line;
    EXPECT_EQ(*line, std::string(c.line) + "\n");
  }
}

}  // namespace
}  // namespace parlotta::control
