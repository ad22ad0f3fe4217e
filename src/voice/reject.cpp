/*
 * Looks the refusal type up by position in a fixed table and falls back to the bare number for
 * types past its end.
 */
#include "voice/reject.h"

#include <fmt/format.h>

#include <array>

namespace parlotta::voice {

std::string rejectText(std::uint32_t type, std::string_view reason) {
  // Position is the type's number, so entries must keep their order: 6 gives "server full", 9
  // gives "unknown type 9".
  static constexpr std::array<std::string_view, 9> texts = {
      "none",
      "wrong client version",
      "invalid username",
      "incorrect user credentials",
      "incorrect server password",
      "username in use",
      "server full",
      "no certificate",
      "authenticator fail",
  };
  std::string text = type < texts.size() ? std::string(texts[type]) : fmt::format("unknown type {}", type);
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

}  // namespace parlotta::voice
