#pragma once
// Log lines of one kind, bounded: a peer that triggers the same line again and again must not
// flood the helper log. The first lines of a burst are logged in full; the rest are counted and
// told in one line when the burst ends (no occurrence for a while), or now and then while it
// goes on. Pure: the caller logs the lines it is handed, on the one thread that owns the
// bound.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parlotta {

// How many lines of a kind a burst may log, and how a burst ends.
struct BurstLimits {
  // Occurrences logged in full at the start of a burst.
  int linesPerBurst = 5;
  // A burst ends after this long without an occurrence.
  std::chrono::steady_clock::duration quiet = std::chrono::seconds(1);
  // While a burst goes on, the count of occurrences not logged is told this often.
  std::chrono::steady_clock::duration countEvery = std::chrono::minutes(1);
};

class BurstLog {
 public:
  using Clock = std::chrono::steady_clock;
  // The line that tells how many occurrences were not logged (count >= 1).
  using CountText = std::function<std::string(std::uint64_t count)>;

  explicit BurstLog(CountText countText, BurstLimits limits = {});

  // One occurrence now. True when the caller logs it in full; before that, `lines` may get the
  // count of a burst that ended, and while a burst goes on, its count when that is due.
  bool admit(Clock::time_point now, std::vector<std::string>& lines);

  // When the current burst ends if nothing comes before; nullopt outside a burst.
  std::optional<Clock::time_point> burstEnd() const;

  // Ends the burst once it has been quiet long enough, adding the count not logged to `lines`.
  void settle(Clock::time_point now, std::vector<std::string>& lines);
  // Ends the burst now (its source is gone), adding the count not logged to `lines`.
  void flush(std::vector<std::string>& lines);

 private:
  void tellCount(std::vector<std::string>& lines);

  const CountText countText_;
  const BurstLimits limits_;
  int logged_ = 0;  // lines of the current burst; 0 outside a burst
  std::uint64_t untold_ = 0;
  Clock::time_point last_{};
  Clock::time_point lastCount_{};
};

}  // namespace parlotta
