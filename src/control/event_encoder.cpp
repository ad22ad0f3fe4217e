#include "control/event_encoder.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "common/text.h"

namespace parlotta::control {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned value) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hexDigits[(value >> shift) & 0xF]);
}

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
        return std::nullopt;
      },
      value);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      std::size_t length = 0;
      const char32_t cp = decodeUtf8(text, pos, length);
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
    ++pos;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&': appendUnicodeEscape(out, byte); break;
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

Result<std::string> formatFloat32(float value) {
  if (std::isnan(value)) return Error("json: unsupported value: NaN");
  if (std::isinf(value)) return Error(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  const float magnitude = std::fabs(value);
  const bool exponentForm = magnitude != 0 && (magnitude < 1e-6f || magnitude >= 1e21f);
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                       exponentForm ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return Error("json: cannot format number");
  std::string text(buffer, end);
  // One digit of negative exponent is written without its leading zero: 1e-07 becomes 1e-7.
  const std::size_t n = text.size();
  if (exponentForm && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  return text;
}

Result<std::string> encodeEvent(const Event& event) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : event) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, key);
    out.push_back(':');
    if (auto error = appendValue(out, value)) return *error;
  }
  out += "}\n";
  return out;
}

}  // namespace parlotta::control
