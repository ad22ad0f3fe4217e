#include "voice/dial_address.h"

#include <fmt/format.h>

namespace parlotta::voice {

std::string dialAddress(std::string_view host, std::int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace parlotta::voice
