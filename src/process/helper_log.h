#pragma once
// The helper log file: parlotta.log in TMPDIR (or /tmp), appended to by every run, and kept to a
// few MiB: when it reaches helperLogBound it becomes parlotta.log.1 and a new one is begun.

#include <cstdint>
#include <string>
#include <string_view>

namespace parlotta::process {

inline constexpr std::uint64_t helperLogBound = 4 << 20;

// The path tidied up lexically: repeated slashes collapse, "." and ".." are resolved as
// text, no trailing slash; an empty path becomes ".".
std::string cleanPath(std::string_view path);

// The log file's path for a TMPDIR value; null or empty means /tmp.
std::string helperLogPath(const char* tmpdir);

// Points the process-wide logger at the helper log file, or leaves it on standard error
// when the file cannot be opened.
void setupLogging();

}  // namespace parlotta::process
