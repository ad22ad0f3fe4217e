/*
 * Runs decodeCommand over two tables of input lines, one that must decode and one that must fail.
 * An accepted line is compared with a whole Command, so a field set by mistake shows up as well as
 * a missing one. Field names match without regard to case, null leaves a field as it was, and
 * unknown members are passed over but must still be valid JSON. A value of the wrong type fails
 * the line and is not merely left out.
 */
#include "control/command_decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace parlotta::control {
namespace {

// Builds the command a case expects, starting from an empty one.
Command with(const std::function<void(Command&)>& fill) {
  // Fields that fill does not touch keep the defaults of an empty Command, which is what the
  // decoder must leave in fields the line does not name.
  Command command;
  fill(command);
  return command;
}

// The name becomes part of the GoogleTest test name, so it must be unique within its table and
// made of letters, digits or underscores.
struct Accepted {
  const char* name;
  std::string line;
  Command expected;
};

// Has no members of its own; it ties the TEST_P body to the table that is instantiated under the
// same class name.
class DecodeAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(DecodeAccepted, FillsExactlyTheNamedFields) {
  const auto& c = GetParam();
  auto decoded = decodeCommand(c.line);
  // Stops the case here on failure, because the next line dereferences the result and there would
  // be no command in it.
  ASSERT_TRUE(decoded.has_value()) << c.line << " -> " << decoded.error().message();
  EXPECT_EQ(*decoded, c.expected) << c.line;
}

// Some lines name a field and still expect an empty Command: -0 in port and 1e-400 in gain both
// equal the defaults, the second because it is too small for a double and becomes zero. Duplicates
// are applied in order, so "a" then "b" leaves "b", while "a" then null leaves "a". Name matching
// also uses Unicode folding: the Kelvin sign counts as k and the long s as s.
INSTANTIATE_TEST_SUITE_P(
    Rules, DecodeAccepted,
    ::testing::Values(
        Accepted{"PlainHello", R"({"cmd":"hello","agentName":"A","agentId":"u"})",
                 with([](Command& c) { c.cmd = "hello", c.agentName = "A", c.agentId = "u"; })},
        Accepted{"NullLineIsEmpty", "null", Command{}},
        Accepted{"NullWithSpace", " \t null \r", Command{}},
        Accepted{"EmptyObject", "{}", Command{}},
        Accepted{"SpaceAround", " \t{ \"cmd\" : \"x\" }  ", with([](Command& c) { c.cmd = "x"; })},
        Accepted{"UpperCaseName", R"({"CMD":"hello"})", with([](Command& c) { c.cmd = "hello"; })},
        Accepted{"LowerCaseCamelName", R"({"agentid":"u","AGENTNAME":"n"})",
                 with([](Command& c) { c.agentId = "u", c.agentName = "n"; })},
        Accepted{"KelvinSignFoldsToK",
                 "{\"\xE2\x84\xAA"
                 "eyfile\":\"k\"}",
                 with([](Command& c) { c.keyFile = "k"; })},
        Accepted{"LongSFoldsToS", "{\"ho\xC5\xBFt\":\"h\"}",
                 with([](Command& c) { c.host = "h"; })},
        Accepted{"ValueIsCaseSensitive", R"({"cmd":"HELLO"})",
                 with([](Command& c) { c.cmd = "HELLO"; })},
        Accepted{"LaterDuplicateWins", R"({"cmd":"a","cmd":"b"})",
                 with([](Command& c) { c.cmd = "b"; })},
        Accepted{"CaseInsensitiveDuplicateWins", R"({"cmd":"a","Cmd":"b"})",
                 with([](Command& c) { c.cmd = "b"; })},
        Accepted{"NullKeepsEarlierValue", R"({"cmd":"a","cmd":null})",
                 with([](Command& c) { c.cmd = "a"; })},
        Accepted{"NullOnEveryKind", R"({"port":null,"muted":null,"gain":null,"host":null})",
                 Command{}},
        Accepted{
            "UnknownMembersOfEveryKind",
            R"({"cmd":"setMute","muted":true,"extra":[1,{"a":[]},"s",null,true,-2.5e3],"o":{},"n":null})",
            with([](Command& c) { c.cmd = "setMute", c.muted = true; })},
        Accepted{
            "EveryField",
            R"({"cmd":"c","host":"h","port":64738,"password":"p","certfile":"cf","keyfile":"kf",)"
            R"("version":-3,"agentName":"an","agentId":"ai","channel":"ch","temporary":true,)"
            R"("x":1.5,"y":-2,"z":1e2,"atX":0.5,"atY":-1,"atZ":2e-1,"muted":true,"gain":0.25,)"
            R"("id":"i","name":"n","hidden":false})",
            with([](Command& c) {
              c.cmd = "c", c.host = "h", c.port = 64738, c.password = "p", c.certFile = "cf";
              c.keyFile = "kf", c.version = -3, c.agentName = "an", c.agentId = "ai";
              // Floating fields take integer and exponent forms alike: -2 goes into y, 1e2 into z
              // as 100, and 2e-1 into atZ as 0.2. The same 1e2 is refused for port, which is an
              // integer field.
              c.channel = "ch", c.temporary = true, c.x = 1.5, c.y = -2, c.z = 100;
              c.atX = 0.5, c.atY = -1, c.atZ = 0.2;
              c.muted = true, c.gain = 0.25, c.id = "i", c.name = "n", c.hidden = false;
            })},
        Accepted{"IntegerLimits", R"({"port":9223372036854775807,"version":-9223372036854775808})",
                 with([](Command& c) {
                   // These are the two ends of the signed 64-bit range, and one step beyond either
                   // is in the rejected table. Reading integers by way of a double would break
                   // this case, since a double cannot hold 9223372036854775807 exactly.
                   c.port = INT64_MAX;
                   c.version = INT64_MIN;
                 })},
        Accepted{"NegativeZeroInteger", R"({"port":-0})", Command{}},
        Accepted{"FloatTakesIntegerForm", R"({"gain":2})", with([](Command& c) { c.gain = 2; })},
        Accepted{"FloatExponent", R"({"gain":1.5E-1})", with([](Command& c) { c.gain = 0.15; })},
        Accepted{"FloatLargest", R"({"gain":1.7976931348623157e308})",
                 with([](Command& c) { c.gain = 1.7976931348623157e308; })},
        Accepted{"FloatUnderflowIsZero", R"({"gain":1e-400})", Command{}},
        Accepted{"SimpleEscapes", R"({"name":"q\" b\\ s\/ \b\f\n\r\t"})",
                 with([](Command& c) { c.name = "q\" b\\ s/ \b\f\n\r\t"; })},
        Accepted{"UnicodeEscapes", R"({"name":"\u00e9\u20AC\u0000"})",
                 with([](Command& c) { c.name = std::string("\xC3\xA9\xE2\x82\xAC\0", 6); })},
        Accepted{"SurrogatePair", R"({"name":"\ud83d\ude00"})",
                 with([](Command& c) { c.name = "\xF0\x9F\x98\x80"; })},
        Accepted{"LoneHighSurrogate", R"({"name":"a\ud83db"})", with([](Command& c) {
                   // A high surrogate with no low one after it becomes U+FFFD, which is EF BF BD
                   // in UTF-8, and the b that follows is kept. The literal is split because b is a
                   // hex digit and would otherwise be read as part of the \xBD escape.
                   c.name =
                       "a\xEF\xBF\xBD"
                       "b";
                 })},
        Accepted{"LoneLowSurrogate", R"({"name":"\ude00"})",
                 with([](Command& c) { c.name = "\xEF\xBF\xBD"; })},
        Accepted{"HighThenNonLowEscape", R"({"name":"\ud83d\u0041"})", with([](Command& c) {
                   c.name =
                       "\xEF\xBF\xBD"
                       "A";
                 })},
        Accepted{"TwoHighSurrogates", R"({"name":"\ud83d\ud83d\ude00"})",
                 with([](Command& c) { c.name = "\xEF\xBF\xBD\xF0\x9F\x98\x80"; })},
        Accepted{"RawUtf8Kept", "{\"name\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}",
                 with([](Command& c) { c.name = "caf\xC3\xA9 \xF0\x9F\x98\x80"; })},
        Accepted{"InvalidUtf8BytesReplaced",
                 "{\"name\":\"a\xFF"
                 "b\xC3\"}",
                 with([](Command& c) {
                   // FF can never begin a UTF-8 sequence, and C3 needs a continuation byte but
                   // meets the closing quote. Each becomes one U+FFFD, and the quote must still
                   // end the string and not be swallowed as part of the sequence.
                   c.name =
                       "a\xEF\xBF\xBD"
                       "b\xEF\xBF\xBD";
                 })},
        Accepted{"TruncatedSequenceReplacedPerByte",
                 "{\"name\":\"\xE2\x82"
                 "a\"}",
                 with([](Command& c) {
                   // E2 82 starts a three-byte sequence that the letter a cuts short. Replacement
                   // goes byte by byte, so two bytes in give two U+FFFD out, and the a survives.
                   c.name =
                       "\xEF\xBF\xBD\xEF\xBF\xBD"
                       "a";
                 })},
        Accepted{"EncodedSurrogateBytesReplaced", "{\"name\":\"\xED\xA0\x80\"}",
                 with([](Command& c) { c.name = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"; })},
        Accepted{"DeepUnknownMember",
                 "{\"deep\":" + std::string(5000, '[') + std::string(5000, ']') + "}", Command{}}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds no expected error text, as the cases only ask that decoding fails; the wording of a
// message can change without touching this table.
struct Rejected {
  const char* name;
  std::string line;
};

class DecodeRejected : public ::testing::TestWithParam<Rejected> {};

// A failure yields no command at all, even when good fields came first: in
// TypeErrorAfterGoodFields, cmd and muted are valid and the bad gain still discards them.
TEST_P(DecodeRejected, FailsTheWholeLine) {
  const auto& c = GetParam();
  EXPECT_FALSE(decodeCommand(c.line).has_value()) << c.line;
}

// Integer fields refuse the form as well as the value, so 44.0 and 1e2 fail for port although both
// are whole numbers. Nesting has a limit somewhere between the 5000 arrays accepted above and the
// 10001 refused here, and 200000 unclosed brackets must come back as an ordinary error and not
// exhaust the stack.
INSTANTIATE_TEST_SUITE_P(
    Rules, DecodeRejected,
    ::testing::Values(
        Rejected{"Empty", ""}, Rejected{"OnlySpace", "   \t "}, Rejected{"NotJson", "hello"},
        Rejected{"Array", R"([{"cmd":"hello"}])"}, Rejected{"String", R"("hello")"},
        Rejected{"Number", "1"}, Rejected{"True", "true"}, Rejected{"False", "false"},
        Rejected{"TrailingValue", R"({"cmd":"hello"} {})"},
        Rejected{"TrailingGarbage", R"({"cmd":"a"}x)"}, Rejected{"TrailingAfterNull", "null null"},
        Rejected{"Unterminated", R"({"cmd":"hello")"},
        Rejected{"TrailingComma", R"({"cmd":"hello",})"},
        Rejected{"SingleQuotes", "{'cmd':'hello'}"}, Rejected{"BareKey", "{cmd:\"hello\"}"},
        Rejected{"MissingColon", R"({"cmd" "hello"})"},
        Rejected{"TextFieldGetsNumber", R"({"cmd":1})"},
        Rejected{"TextFieldGetsBool", R"({"host":true})"},
        Rejected{"TextFieldGetsArray", R"({"name":["a"]})"},
        Rejected{"TextFieldGetsObject", R"({"id":{}})"},
        Rejected{"GainAsString", R"({"cmd":"setGain","gain":"2"})"},
        Rejected{"FloatFieldGetsBool", R"({"x":false})"},
        Rejected{"UnreadFieldStillTyped", R"({"x":"1"})"},
        Rejected{"FacingGetsString", R"({"cmd":"setPosition","x":1,"atY":"1"})"},
        Rejected{"BoolFieldGetsNumber", R"({"muted":1})"},
        Rejected{"BoolFieldGetsString", R"({"hidden":"true"})"},
        Rejected{"IntegerWithFraction", R"({"cmd":"connect","port":44.5})"},
        Rejected{"IntegerWithZeroFraction", R"({"port":44.0})"},
        Rejected{"IntegerWithExponent", R"({"port":1e2})"},
        Rejected{"IntegerTooLarge", R"({"port":9223372036854775808})"},
        Rejected{"IntegerTooSmall", R"({"version":-9223372036854775809})"},
        Rejected{"IntegerFieldGetsString", R"({"port":"64738"})"},
        Rejected{"FloatOverflow", R"({"gain":1e309})"},
        Rejected{"NegativeFloatOverflow", R"({"y":-1e400})"},
        Rejected{"LeadingZero", R"({"gain":01})"}, Rejected{"PlusSign", R"({"gain":+1})"},
        Rejected{"BareDot", R"({"gain":.5})"}, Rejected{"DotWithoutDigits", R"({"gain":1.})"},
        Rejected{"ExponentWithoutDigits", R"({"gain":1e})"}, Rejected{"NaNWord", R"({"gain":NaN})"},
        Rejected{"InvalidEscape", R"({"name":"\x41"})"},
        Rejected{"ShortUnicodeEscape", R"({"name":"\u12"})"},
        Rejected{"BadHexEscape", R"({"name":"\u12g4"})"},
        Rejected{"RawControlCharacter", std::string("{\"name\":\"a\tb\"}")},
        Rejected{"RawNewlineInString", std::string("{\"name\":\"a\nb\"}")},
        Rejected{"BadUnknownValue", R"({"extra":[1,],"cmd":"hello"})"},
        Rejected{"BadLiteral", R"({"extra":nul})"}, Rejected{"KeyNotString", R"({1:2})"},
        Rejected{"TypeErrorAfterGoodFields", R"({"cmd":"setMute","muted":true,"gain":"x"})"},
        Rejected{"TooDeep", "{\"deep\":" + std::string(10001, '[') + std::string(10001, ']') + "}"},
        Rejected{"VeryDeepUnclosed", "{\"deep\":" + std::string(200000, '[')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlotta::control
