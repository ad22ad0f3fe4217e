/*
 * Checks how helperLogPath turns a temporary directory into the path of parlotta.log, falling back
 * to /tmp when the directory is unset or empty.
 */
#include <gtest/gtest.h>

#include "process/helper_log.h"

namespace parlotta::process {
namespace {

TEST(HelperLogPath, TidiedLexically) {
  // A .. at the root vanishes, so /../../x gives /x, but a relative path keeps what it cannot
  // cancel: logs/../.. becomes ../parlotta.log.
  const struct {
    const char* tmpdir;  // null: unset
    const char* path;
  } cases[] = {
      {nullptr, "/tmp/parlotta.log"},
      {"", "/tmp/parlotta.log"},
      {"/var/tmp", "/var/tmp/parlotta.log"},
      {"/var/tmp/", "/var/tmp/parlotta.log"},
      {"//var///tmp//", "/var/tmp/parlotta.log"},
      {"/var/./tmp/../log", "/var/log/parlotta.log"},
      {"/..", "/parlotta.log"},
      {"/../../x", "/x/parlotta.log"},
      {"/", "/parlotta.log"},
      {".", "parlotta.log"},
      {"./", "parlotta.log"},
      {"logs", "logs/parlotta.log"},
      {"logs/../..", "../parlotta.log"},
      {"../a/./b/..", "../a/parlotta.log"},
      {"a/b/../../..", "../parlotta.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helperLogPath(c.tmpdir), c.path) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

}  // namespace
}  // namespace parlotta::process
