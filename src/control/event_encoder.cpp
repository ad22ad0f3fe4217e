/*
 * Writes an event as one line of JSON. encodeEvent goes through the members in the event's own
 * order, appendValue picks the form by the value's type, and appendJsonString and formatFloat32
 * produce the text of strings and numbers. All of them append to one buffer, which is handed out
 * only if every value could be written. Control characters in strings are escaped, so the only raw
 * newline is the one that ends the line.
 */
#include "control/event_encoder.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>
#include <variant>

#include "common/text.h"

namespace parlotta::control {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned value) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hexDigits[(value >> shift) & 0xF]);
}

// Only a float can fail. Text appended before the failure stays in out, so the caller must discard
// the buffer on error, as encodeEvent does.
Status appendValue(std::string& out, const EventValue& value) {
  return std::visit(
      [&](const auto& v) -> Status {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          appendJsonString(out, v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, float>) {
          auto text = formatFloat32(v);
          if (!text) return text.error();
          out += *text;
        } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          out.push_back('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out.push_back(',');
            appendJsonString(out, v[i]);
          }
          out.push_back(']');
        } else {
          // The remaining type is a list of objects whose values are all strings; an empty list
          // gives [].
          out.push_back('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out.push_back(',');
            out.push_back('{');
            bool first = true;
            for (const auto& [key, text] : v[i]) {
              if (!first) out.push_back(',');
              first = false;
              appendJsonString(out, key);
              out.push_back(':');
              appendJsonString(out, text);
            }
            out.push_back('}');
          }
          out.push_back(']');
        }
        return {};
      },
      value);
}

// Lays out "-d.ddde+XX" in plain notation with the same digits: 1.2345679e+08 becomes
// 123456790, 1.5e-03 becomes 0.0015.
std::string plainNotation(std::string_view scientific) {
  std::string out;
  if (!scientific.empty() && scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  const auto e = scientific.find('e');
  // Dropping the point leaves the bare digits, and the exponent then says where it belongs: with
  // 1.25e+01 the digits are 125, two of them come before the point, and the result is 12.5.
  std::string digits;
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponentText = scientific.substr(e + 1);
  // from_chars does not accept a leading plus sign and would leave the exponent at 0.
  if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  // The sign has already been written, so negative zero comes out as -0.
  if (digits == "0") return out + "0";
  if (exponent < 0)
    return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integerDigits)
    return out + digits + std::string(integerDigits - digits.size(), '0');
  return out + digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      std::size_t length = 0;
      const char32_t cp = decodeUtf8(text, pos, length);
      // A broken byte becomes the six-character escape, while a genuine U+FFFD is three bytes long
      // and is copied as it is.
      if (cp == 0xFFFD && length == 1) {
        out += "\\ufffd";
      } else if (cp == 0x2028 || cp == 0x2029) {
        appendUnicodeEscape(out, static_cast<unsigned>(cp));
      } else {
        out.append(text.substr(pos, length));
      }
      pos += length;
      continue;
    }
    // Bytes below 0x80 are whole characters, so the position moves on by one before the switch,
    // and no case has to do it.
    ++pos;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // These are legal unescaped in JSON and a parser reads the same character back; escaped,
      // they cannot form a tag or entity if the text lands in HTML.
      case '<':
      case '>':
      case '&':
        appendUnicodeEscape(out, byte);
        break;
      default:
        if (byte < 0x20) {
          appendUnicodeEscape(out, byte);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
  }
  out.push_back('"');
}

// JSON has no notation for NaN or infinity, so these give an error and the whole event fails with
// them.
Result<std::string> formatFloat32(float value) {
  if (std::isnan(value)) return Error("json: unsupported value: NaN");
  if (std::isinf(value))
    return Error(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The shortest digits that read back as the same float, in exponent form: "-d.ddde+XX".
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return Error("json: cannot format number");
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const float magnitude = std::fabs(value);
  // Zero is excluded because it is below the lower bound yet belongs in plain form. 1e-6 itself is
  // still written as 0.000001 and 1e20 with all its zeros, while 1e21 stays 1e+21.
  if (magnitude != 0 && (magnitude < 1e-6f || magnitude >= 1e21f)) {
    std::string text(scientific);
    // One digit of negative exponent is written without its leading zero: 1e-07 becomes 1e-7.
    const std::size_t n = text.size();
    // In 1e-07 the fourth character from the end is the 'e' and the zero after the minus is
    // removed; 1e-10 has a 1 there and is kept.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0')
      text.erase(n - 2, 1);
    return text;
  }
  return plainNotation(scientific);
}

// An event without members gives {} and the newline.
Result<std::string> encodeEvent(const Event& event) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : event) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, key);
    out.push_back(':');
    if (auto error = appendValue(out, value); !error) return error.error();
  }
  out += "}\n";
  return out;
}

Result<std::string> encodeEvent(const bridge::ViewerEvent& event) {
  return encodeEvent(toJsonEvent(event));
}

}  // namespace parlotta::control
