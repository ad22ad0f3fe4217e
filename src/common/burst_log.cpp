/*
 * Each occurrence first settles a burst that has gone quiet, so an old count reaches `lines`
 * before the new burst's first full line is admitted.
 */
#include "common/burst_log.h"

#include <utility>

namespace parlotta {

BurstLog::BurstLog(CountText countText, BurstLimits limits)
    : countText_(std::move(countText)), limits_(limits) {}

bool BurstLog::admit(Clock::time_point now, std::vector<std::string>& lines) {
  settle(now, lines);
  last_ = now;
  if (logged_ < limits_.linesPerBurst) {
    ++logged_;
    // The count interval runs from the last full line: with the default limits, the sixth
    // occurrence is only counted, and a count is due once a minute has passed since the fifth.
    lastCount_ = now;
    return true;
  }
  ++untold_;
  if (now - lastCount_ >= limits_.countEvery) {
    tellCount(lines);
    lastCount_ = now;
  }
  return false;
}

std::optional<BurstLog::Clock::time_point> BurstLog::burstEnd() const {
  if (logged_ == 0) return std::nullopt;
  return last_ + limits_.quiet;
}

void BurstLog::settle(Clock::time_point now, std::vector<std::string>& lines) {
  if (logged_ == 0 || now - last_ < limits_.quiet) return;
  tellCount(lines);
  logged_ = 0;
}

void BurstLog::flush(std::vector<std::string>& lines) {
  tellCount(lines);
  logged_ = 0;
}

void BurstLog::tellCount(std::vector<std::string>& lines) {
  if (untold_ == 0) return;
  lines.push_back(countText_(untold_));
  untold_ = 0;
}

}  // namespace parlotta
