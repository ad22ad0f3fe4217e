/*
 * Joins host and port into one string: "::1" and 5000 give "[::1]:5000".
 */
#include "voice/dial_address.h"

#include <fmt/format.h>

namespace parlotta::voice {

std::string DialAddress::text() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace parlotta::voice
