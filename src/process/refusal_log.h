#pragma once
// The log lines of refused viewer connections, bounded: a local process that connects again and
// again must not flood the helper log. The first refusals of a burst are logged in full; the
// rest are counted and told in one line when the burst ends (no refusal for a second), or once
// a minute while it goes on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace parlotta::process {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(std::string_view line)>;

  // Refusals logged in full at the start of a burst.
  static constexpr int linesPerBurst = 5;
  // A burst ends after this long without a refusal.
  static constexpr Clock::duration quiet = std::chrono::seconds(1);
  // While a burst goes on, the count of refusals not logged is told this often.
  static constexpr Clock::duration countEvery = std::chrono::minutes(1);

  // Lines go to `sink`; by default, to the helper log.
  explicit RefusalLog(Sink sink = {});

  // One refused connection from `peer` for `reason`.
  void refused(std::string_view peer, std::string_view reason, Clock::time_point now);

  // When the current burst ends if no refusal comes before; nullopt outside a burst.
  std::optional<Clock::time_point> burstEnd() const;

  // Ends the burst once it has been quiet long enough, telling how many were not logged.
  void settle(Clock::time_point now);

 private:
  void tellCount();

  Sink sink_;
  int logged_ = 0;  // lines of the current burst; 0 outside a burst
  std::uint64_t untold_ = 0;
  Clock::time_point last_{};
  Clock::time_point lastCount_{};
};

}  // namespace parlotta::process
