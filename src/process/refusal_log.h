#pragma once
// The log lines of refused viewer connections, bounded: a local process that connects again and
// again must not flood the helper log. The first refusals of a burst are logged in full; the
// rest are counted and told in one line when the burst ends (no refusal for a second), or once
// a minute while it goes on. The accept loop's thread alone uses it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/burst_log.h"

namespace parlotta::process {

class RefusalLog {
 public:
  using Clock = BurstLog::Clock;
  using Sink = std::function<void(std::string_view line)>;

  // Refusals logged in full at the start of a burst.
  static constexpr int linesPerBurst = BurstLimits{}.linesPerBurst;
  // A burst ends after this long without a refusal.
  static constexpr Clock::duration quiet = BurstLimits{}.quiet;

  // Lines go to `sink`; by default, to the helper log.
  explicit RefusalLog(Sink sink = {});

  // One refused connection from `peer` for `reason`.
  void refused(std::string_view peer, std::string_view reason, Clock::time_point now);

  // When the current burst ends if no refusal comes before; nullopt outside a burst.
  std::optional<Clock::time_point> burstEnd() const;

  // Ends the burst once it has been quiet long enough, telling how many were not logged.
  void settle(Clock::time_point now);

 private:
  void emit(const std::vector<std::string>& lines);

  Sink sink_;
  BurstLog burst_;
  std::vector<std::string> lines_;  // reused
};

}  // namespace parlotta::process
