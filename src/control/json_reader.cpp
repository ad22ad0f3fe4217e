/*
 * Reads JSON by moving one position through a text it does not own. kind looks at the next byte
 * without consuming it, and the caller then calls the matching read method, which advances past
 * the token or returns an error carrying the offset. The read methods do not skip leading space,
 * so callers do that first; skipValue shows the full order and combines them to check a whole
 * nested value. After an error the position may be inside a token, so reading cannot simply go on.
 */
#include "control/json_reader.h"

#include <fmt/format.h>

#include <vector>

#include "common/text.h"

namespace parlotta::control {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

Error JsonReader::fail(std::string_view what) const {
  return Error(fmt::format("{} at offset {}", what, pos_));
}

void JsonReader::skipSpace() {
  while (!atEnd()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Judges by the first byte alone: "nul" is reported as null and fails only when readNull compares
// the whole word.
JsonKind JsonReader::kind() const {
  switch (peek()) {
    case '"':
      return JsonKind::string;
    case '{':
      return JsonKind::object;
    case '[':
      return JsonKind::array;
    case 't':
    case 'f':
      return JsonKind::boolean;
    case 'n':
      return JsonKind::null;
    case '-':
      return JsonKind::number;
    default:
      return isDigit(peek()) ? JsonKind::number : JsonKind::invalid;
  }
}

Status JsonReader::expect(char c) {
  if (peek() != c || atEnd()) return fail(fmt::format("expected '{}'", c));
  ++pos_;
  return {};
}

Status JsonReader::readLiteral(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
  pos_ += word.size();
  return {};
}

Result<bool> JsonReader::readBoolean() {
  if (peek() == 't') {
    if (auto error = readLiteral("true"); !error) return error.error();
    return true;
  }
  if (auto error = readLiteral("false"); !error) return error.error();
  return false;
}

Status JsonReader::readNull() { return readLiteral("null"); }

Result<std::string_view> JsonReader::readNumber() {
  const std::size_t start = pos_;
  if (peek() == '-') ++pos_;
  // A leading zero stands alone: for "012" the token is "0", and the caller meets "12" where a
  // comma, bracket or end should be.
  if (peek() == '0') {
    ++pos_;
  } else if (isDigit(peek())) {
    while (isDigit(peek())) ++pos_;
  } else {
    return fail("invalid number");
  }
  if (peek() == '.') {
    ++pos_;
    if (!isDigit(peek())) return fail("invalid number");
    while (isDigit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!isDigit(peek())) return fail("invalid number");
    while (isDigit(peek())) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

Result<char32_t> JsonReader::readHex4() {
  // Checked before any indexing. On failure the position has not moved, so the error names the
  // first of the four digits.
  if (pos_ + 4 > text_.size()) return fail("invalid \\u escape");
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_ + static_cast<std::size_t>(i)];
    // Each digit shifts the earlier ones up four bits: "00e9" goes 0, 0, 0xE, 0xE9.
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return fail("invalid \\u escape");
    }
  }
  pos_ += 4;
  return value;
}

Result<std::string> JsonReader::readString() {
  if (auto error = expect('"'); !error) return error.error();
  std::string out;
  for (;;) {
    if (atEnd()) return fail("unterminated string");
    // Unsigned, so that bytes from 0x80 up are not mistaken for control characters below.
    const auto byte = static_cast<unsigned char>(text_[pos_]);
    if (byte == '"') {
      ++pos_;
      return out;
    }
    if (byte < 0x20) return fail("control character in string");
    if (byte >= 0x80) {
      std::size_t length = 0;
      const char32_t cp = decodeUtf8(text_, pos_, length);
      appendUtf8(out, cp);  // an invalid byte decodes to U+FFFD with length 1
      pos_ += length;
      continue;
    }
    ++pos_;
    if (byte != '\\') {
      out.push_back(static_cast<char>(byte));
      continue;
    }
    const char escape = peek();
    ++pos_;
    switch (escape) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto unit = readHex4();
        if (!unit) return unit.error();
        char32_t cp = *unit;
        if (isHighSurrogate(cp) && text_.substr(pos_, 2) == "\\u") {
          // A pair only when the next escape is a low surrogate; otherwise the next escape
          // is read on its own.
          const std::size_t save = pos_;
          pos_ += 2;
          auto low = readHex4();
          if (low && isLowSurrogate(*low)) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          } else {
            // Back to the second backslash: a valid escape is decoded on the next turn, a
            // malformed one fails there.
            pos_ = save;
          }
        }
        appendUtf8(out, cp);  // a lone surrogate becomes U+FFFD
        break;
      }
      default:
        // Steps back to the character after the backslash, or to the end of the text, so that the
        // error offset points there.
        --pos_;
        return fail("invalid escape in string");
    }
  }
}

// open holds the opening bracket of each container not yet closed. Each outer turn reads one value
// or enters one container; the inner loop then closes containers until a comma asks for another
// value or none is left.
Status JsonReader::skipValue(int depth) {
  // Iterative, so that nesting costs heap, not stack.
  std::vector<char> open;
  for (;;) {
    // A value starts here.
    skipSpace();
    switch (kind()) {
      case JsonKind::string:
        if (auto text = readString(); !text) return text.error();
        break;
      case JsonKind::number:
        if (auto number = readNumber(); !number) return number.error();
        break;
      case JsonKind::boolean:
        if (auto value = readBoolean(); !value) return value.error();
        break;
      case JsonKind::null:
        if (auto error = readNull(); !error) return error;
        break;
      case JsonKind::object:
      case JsonKind::array: {
        const char bracket = peek();
        ++pos_;
        // With depth 9999 one container still passes, 9999 + 0 + 1 = 10000; one nested inside it
        // fails.
        if (depth + static_cast<int>(open.size()) + 1 > maxDepth) return fail("nesting too deep");
        open.push_back(bracket);
        skipSpace();
        // Empty containers end here, so a "]" after a comma is still an invalid value and "[1,]"
        // is refused.
        if (bracket == '[' && peek() == ']') {
          ++pos_;
          open.pop_back();
          break;
        }
        if (bracket == '{' && peek() == '}') {
          ++pos_;
          open.pop_back();
          break;
        }
        if (bracket == '{') {
          if (auto key = readString(); !key) return key.error();
          skipSpace();
          if (auto error = expect(':'); !error) return error;
        }
        continue;  // the first element or member value
      }
      case JsonKind::invalid:
        return fail("invalid value");
    }
    // A value ended: close the containers it ends, or go on to the next element.
    for (;;) {
      // Text after the value is left for the caller to check.
      if (open.empty()) return {};
      skipSpace();
      const char bracket = open.back();
      if (peek() == ',') {
        ++pos_;
        if (bracket == '{') {
          skipSpace();
          if (auto key = readString(); !key) return key.error();
          skipSpace();
          if (auto error = expect(':'); !error) return error;
        }
        // Leaves only the inner loop; the outer one reads the value after the comma.
        break;
      }
      if (auto error = expect(bracket == '{' ? '}' : ']'); !error) return error;
      open.pop_back();
    }
  }
}

}  // namespace parlotta::control
