/*
 * Turns one line of JSON into a Command. decodeCommand sets a JsonReader on the line and
 * readMembers walks the object with it; findField looks each key up in a table of member pointers,
 * and readField converts the value by the type of the pointer found. They share the one reader, so
 * each step has to leave it just past what it consumed. The first error ends the decoding and is
 * returned in place of the partly filled Command.
 */
#include "control/command_decoder.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <variant>

#include "common/text.h"
#include "control/json_reader.h"

namespace parlotta::control {
namespace {

using TextField = std::string Command::*;
using IntegerField = std::int64_t Command::*;
using FloatField = double Command::*;
using BooleanField = bool Command::*;
using FieldTarget = std::variant<TextField, IntegerField, FloatField, BooleanField>;

// The alternative held by target does two jobs: it says which Command member to set and which JSON
// type is accepted for it.
struct Field {
  std::string_view key;
  FieldTarget target;
};

// A row is all that a further member of one of the four types needs here. Keys without a row are
// skipped, not refused.
constexpr Field fields[] = {
    {"cmd", &Command::cmd},
    {"host", &Command::host},
    {"port", &Command::port},
    {"password", &Command::password},
    {"certfile", &Command::certFile},
    {"keyfile", &Command::keyFile},
    {"version", &Command::version},
    {"agentName", &Command::agentName},
    {"agentId", &Command::agentId},
    {"channel", &Command::channel},
    {"temporary", &Command::temporary},
    {"x", &Command::x},
    {"y", &Command::y},
    {"z", &Command::z},
    {"atX", &Command::atX},
    {"atY", &Command::atY},
    {"atZ", &Command::atZ},
    {"muted", &Command::muted},
    {"gain", &Command::gain},
    {"id", &Command::id},
    {"name", &Command::name},
    {"hidden", &Command::hidden},
};

// Simple case folding for comparing member names: ASCII letters, and the two characters
// outside ASCII whose case fold is an ASCII letter (KELVIN SIGN, LATIN SMALL LETTER LONG S).
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  if (c == 0x212A) return 'k';
  if (c == 0x017F) return 's';
  return c;
}

// Each side has its own index because equal characters may differ in length: KELVIN SIGN takes
// three bytes yet matches the one-byte k of "keyfile". An invalid byte counts as one, so the loop
// still advances. Both sides must end together, or "ho" would match "host".
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t la = 0;
    std::size_t lb = 0;
    if (fold(decodeUtf8(a, i, la)) != fold(decodeUtf8(b, j, lb))) return false;
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

// A key spelled as in the table is found without decoding UTF-8; "HOST" needs the second pass. The
// result points into the constant table and is null for an unknown key.
const Field* findField(std::string_view key) {
  for (const Field& field : fields) {
    if (field.key == key) return &field;
  }
  for (const Field& field : fields) {
    if (equalFold(field.key, key)) return &field;
  }
  return nullptr;
}

Result<std::int64_t> parseInteger(std::string_view token) {
  // Judged by spelling, not value: 1.0 and 1e3 are refused although both are whole.
  if (token.find_first_of(".eE") != std::string_view::npos) {
    return Error(fmt::format("number {} is not an integer", token));
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Catches overflow, such as 9223372036854775808, and also a token that was only partly consumed.
  if (ec != std::errc() || end != token.data() + token.size()) {
    return Error(fmt::format("number {} does not fit a 64-bit integer", token));
  }
  return value;
}

Result<double> parseFloat(std::string_view token) {
  const std::string text(token);  // strtod needs the terminator
  errno = 0;
  const double value = std::strtod(text.c_str(), nullptr);
  // Underflow reads as (nearly) zero, which is fine; overflow is out of range.
  if (std::isinf(value)) return Error(fmt::format("number {} does not fit a 64-bit float", token));
  return value;
}

// Reads the member's value into its field. Null leaves the field as it was.
Status readField(JsonReader& reader, const Field& field, Command& command) {
  // Comes before the type checks, so null is accepted for every field; in {"port":1,"port":null}
  // the port stays 1.
  if (reader.kind() == JsonKind::null) return reader.readNull();
  const auto wrongType = [&] { return Error(fmt::format("wrong type for member {}", field.key)); };
  return std::visit(
      [&](auto target) -> Status {
        using Target = decltype(target);
        // The branch is chosen at compile time for each pointer type, since the assignments to the
        // other types' members need not compile.
        if constexpr (std::is_same_v<Target, TextField>) {
          if (reader.kind() != JsonKind::string) return wrongType();
          auto text = reader.readString();
          if (!text) return text.error();
          command.*target = std::move(*text);
        } else if constexpr (std::is_same_v<Target, BooleanField>) {
          if (reader.kind() != JsonKind::boolean) return wrongType();
          auto value = reader.readBoolean();
          if (!value) return value.error();
          command.*target = *value;
        } else {
          if (reader.kind() != JsonKind::number) return wrongType();
          // The number is taken as text so that an integer never passes through a double, which
          // would round 9007199254740993.
          auto token = reader.readNumber();
          if (!token) return token.error();
          if constexpr (std::is_same_v<Target, IntegerField>) {
            auto value = parseInteger(*token);
            if (!value) return value.error();
            command.*target = *value;
          } else {
            auto value = parseFloat(*token);
            if (!value) return value.error();
            command.*target = *value;
          }
        }
        return {};
      },
      field.target);
}

Status readMembers(JsonReader& reader, Command& command) {
  // Despite its name, the variable holds a Status that tests true on success, so !error is the
  // failure path here and below.
  if (auto error = reader.expect('{'); !error) return error;
  reader.skipSpace();
  // The loop starts by reading a key, so an empty object has to be finished here.
  if (reader.peek() == '}') return reader.expect('}');
  for (;;) {
    reader.skipSpace();
    auto key = reader.readString();
    if (!key) return key.error();
    reader.skipSpace();
    if (auto error = reader.expect(':'); !error) return error;
    reader.skipSpace();
    // Repeated keys are not refused: the later value overwrites the earlier one, and {"x":1,"X":2}
    // gives 2.
    if (const Field* field = findField(*key)) {
      if (auto error = readField(reader, *field, command); !error) return error;
    } else if (auto error = reader.skipValue(1); !error) {
      return error;
    }
    reader.skipSpace();
    if (reader.peek() == ',') {
      reader.expect(',');
      continue;
    }
    return reader.expect('}');
  }
}

}  // namespace

Result<Command> decodeCommand(std::string_view line) {
  JsonReader reader(line);
  reader.skipSpace();
  if (reader.atEnd()) return Error("empty line");
  Command command;
  switch (reader.kind()) {
    // A bare null is accepted like an empty object and yields a fresh Command, whose cmd is empty.
    case JsonKind::null:
      if (auto error = reader.readNull(); !error) return error.error();
      break;
    case JsonKind::object:
      if (auto error = readMembers(reader, command); !error) return error.error();
      break;
    default:
      return Error("a command must be a JSON object");
  }
  reader.skipSpace();
  // One line carries exactly one value, so {} {} is an error and the Command already decoded is
  // discarded.
  if (!reader.atEnd()) return Error("text after the command's value");
  return command;
}

}  // namespace parlotta::control
