/*
 * Provides one shared steady clock, built on first use; concurrent first calls still construct it
 * once.
 */
#include "audio/clock.h"

namespace parlotta::audio {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& steadyClock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace parlotta::audio
