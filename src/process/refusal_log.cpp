#include "process/refusal_log.h"

#include <fmt/format.h>

#include <utility>

#include "common/log.h"

namespace parlotta::process {

RefusalLog::RefusalLog(Sink sink) : sink_(std::move(sink)) {
  if (!sink_) sink_ = [](std::string_view line) { log::line(line); };
}

void RefusalLog::refused(std::string_view peer, std::string_view reason, Clock::time_point now) {
  settle(now);
  last_ = now;
  if (logged_ < linesPerBurst) {
    ++logged_;
    lastCount_ = now;
    sink_(fmt::format("viewer connection from {} refused: {}", peer, reason));
    return;
  }
  ++untold_;
  if (now - lastCount_ >= countEvery) {
    tellCount();
    lastCount_ = now;
  }
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::burstEnd() const {
  if (logged_ == 0) return std::nullopt;
  return last_ + quiet;
}

void RefusalLog::settle(Clock::time_point now) {
  if (logged_ == 0 || now - last_ < quiet) return;
  tellCount();
  logged_ = 0;
}

void RefusalLog::tellCount() {
  if (untold_ == 0) return;
  sink_(fmt::format("and {} more viewer connection{} refused", untold_, untold_ == 1 ? "" : "s"));
  untold_ = 0;
}

}  // namespace parlotta::process
