/*
 * The burst bookkeeping runs under the mutex and only collects lines; they reach the sink after
 * the lock is released, so a slow sink does not hold up other threads' admission.
 */
#include "common/limited_log.h"

#include <utility>

#include "common/log.h"

namespace parlotta {

LimitedLog::LimitedLog(BurstLog::CountText countText, BurstLimits limits, Sink sink)
    : sink_(sink ? std::move(sink) : Sink([](std::string_view line) { log::line(line); })),
      burst_(std::move(countText), limits) {}

LimitedLog::~LimitedLog() { flush(); }

bool LimitedLog::admit(Clock::time_point now, std::vector<std::string>& lines) {
  MutexLock lock(mutex_);
  return burst_.admit(now, lines);
}

// Takes no lock, so lines of concurrent writers may interleave.
void LimitedLog::emit(const std::vector<std::string>& lines) const {
  for (const std::string& line : lines) sink_(line);
}

void LimitedLog::flush() {
  std::vector<std::string> lines;
  {
    MutexLock lock(mutex_);
    burst_.flush(lines);
  }
  emit(lines);
}

}  // namespace parlotta
