#pragma once
// The voice server a connect command dials: the host and the port as the viewer gave them,
// passed on as they are to the name lookup. No default port is supplied.

#include <cstdint>
#include <string>

namespace parlotta::voice {

struct DialAddress {
  std::string host;
  std::int64_t port = 0;

  // For log lines and error texts: the host, a colon and the port in signed decimal, with an
  // IPv6 literal (any host holding a colon) in square brackets.
  std::string text() const;
};

}  // namespace parlotta::voice
