#pragma once
// The address a connect command dials: host, a colon and the port in signed decimal, with an
// IPv6 literal (any host holding a colon) in square brackets. No default port is supplied.

#include <cstdint>
#include <string>
#include <string_view>

namespace parlotta::voice {

std::string dialAddress(std::string_view host, std::int64_t port);

}  // namespace parlotta::voice
