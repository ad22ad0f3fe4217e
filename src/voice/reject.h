#pragma once
// The text of a server's refusal of the session (the Reject message).

#include <cstdint>
#include <string>
#include <string_view>

namespace parlotta::voice {

// The reject type's text, then ": " and the server's reason when it gave one.
std::string rejectText(std::uint32_t type, std::string_view reason);

}  // namespace parlotta::voice
