/*
 * A thread-local flag marks the calling thread as inside a callback, while one atomic counter
 * gathers the violations of all threads.
 */
#include "common/realtime.h"

namespace parlotta::realtime {
namespace {

thread_local bool inCallback = false;
std::atomic<std::uint64_t> violationCount{0};

}  // namespace

bool active() { return inCallback; }

void noteViolation() { violationCount.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t violations() { return violationCount.load(std::memory_order_relaxed); }

// Keeps the previous flag, so leaving a nested scope does not end the outer one.
RealtimeScope::RealtimeScope() : outer_(inCallback) { inCallback = true; }

RealtimeScope::~RealtimeScope() { inCallback = outer_; }

}  // namespace parlotta::realtime
