/*
 * Words the refusals and passes them to the sink, while BurstLog decides which get a line of their
 * own; refused() and settle() share one line buffer, so calls must not overlap.
 */
#include "process/refusal_log.h"

#include <fmt/format.h>

#include <utility>

#include "common/log.h"

namespace parlotta::process {

RefusalLog::RefusalLog(Sink sink)
    : sink_(std::move(sink)), burst_([](std::uint64_t count) {
        return fmt::format("and {} more viewer connection{} refused", count, count == 1 ? "" : "s");
      }) {
  if (!sink_) sink_ = [](std::string_view line) { log::line(line); };
}

void RefusalLog::refused(std::string_view peer, std::string_view reason, Clock::time_point now) {
  lines_.clear();
  // Lines that admit() appends come out ahead of this refusal's own.
  if (burst_.admit(now, lines_)) {
    lines_.push_back(fmt::format("viewer connection from {} refused: {}", peer, reason));
  }
  emit(lines_);
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::burstEnd() const {
  return burst_.burstEnd();
}

void RefusalLog::settle(Clock::time_point now) {
  lines_.clear();
  burst_.settle(now, lines_);
  emit(lines_);
}

void RefusalLog::emit(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) sink_(line);
}

}  // namespace parlotta::process
