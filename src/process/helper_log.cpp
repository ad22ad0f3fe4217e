/*
 * Works out where the helper log goes and points the process-wide logger at it: setupLogging reads
 * TMPDIR, helperLogPath adds the file name and cleanPath tidies the result before the file is
 * opened.
 */
#include "process/helper_log.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/log.h"
#include "common/socket.h"

namespace parlotta::process {

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // For "/a/./b//../c" the parts grow to a and b, lose b at "..", then gain c, which gives "/a/c".
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(pos, end - pos);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // A ".." at the root is dropped, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
    } else {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string helperLogPath(const char* tmpdir) {
  const std::string directory = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  return cleanPath(directory + "/parlotta.log");
}

void setupLogging() {
  const std::string path = helperLogPath(std::getenv("TMPDIR"));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved at once, since later calls may change errno.
    const int error = errno;
    log::write("cannot open helper log {}: open {}: {}", path, path, errnoText(error));
    return;
  }
  log::useFile(fd, path, helperLogBound);
  log::write("parlotta logging to {}", path);
}

}  // namespace parlotta::process
