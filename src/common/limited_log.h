#pragma once
// One kind of helper log line that outside input (the voice server, the network, the viewer)
// can trigger again and again, bounded by a BurstLog and safe from any thread: the first lines
// of a burst are written in full and the rest counted. The count is written before the kind's
// next line once the burst has ended, while a long burst goes on (see BurstLimits), and when
// the owner flushes or goes (the source of the lines is gone).

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/burst_log.h"
#include "common/mutex.h"

namespace parlotta {

class LimitedLog {
 public:
  using Clock = BurstLog::Clock;
  using Sink = std::function<void(std::string_view line)>;

  // Lines go to `sink`; by default, to the helper log.
  explicit LimitedLog(BurstLog::CountText countText, BurstLimits limits = {}, Sink sink = {});
  // Flushes.
  ~LimitedLog();
  LimitedLog(const LimitedLog&) = delete;
  LimitedLog& operator=(const LimitedLog&) = delete;

  template <class... Args>
  void write(fmt::format_string<Args...> format, Args&&... args) {
    std::vector<std::string> lines;
    if (admit(Clock::now(), lines)) lines.push_back(fmt::format(format, std::forward<Args>(args)...));
    emit(lines);
  }

  // One occurrence at `now`: whether its line is to be written in full, after `lines`.
  bool admit(Clock::time_point now, std::vector<std::string>& lines) EXCLUDES(mutex_);
  // Writes the lines.
  void emit(const std::vector<std::string>& lines) const;

  // Writes the count not told yet, and starts afresh.
  void flush() EXCLUDES(mutex_);

 private:
  const Sink sink_;
  Mutex mutex_;
  BurstLog burst_ GUARDED_BY(mutex_);
};

}  // namespace parlotta
