#include "audio/context.h"

#include <optional>
#include <string>

#include "common/log.h"
#include "common/mutex.h"
#include "common/text.h"

namespace parlotta::audio {
namespace {

struct ContextCell {
  Mutex mutex;
  bool created GUARDED_BY(mutex) = false;  // the first creation was made
  std::shared_ptr<backend::Backend> backend GUARDED_BY(mutex);
  std::optional<Error> failure GUARDED_BY(mutex);  // why there is no backend
  std::string lostKind GUARDED_BY(mutex);          // the kind of a backend that was lost
};

ContextCell& cell() {
  // Leaked on purpose: the context outlives every stream, including ones torn down while
  // the process exits.
  static ContextCell* cell = new ContextCell();
  return *cell;
}

void createFirst(ContextCell& cell) REQUIRES(cell.mutex) {
  cell.created = true;
  auto created = backend::createBackend(&audioLogSink);
  if (!created) {
    cell.failure = created.error();
    log::write("audio context init FAILED: {}", created.error().message());
    return;
  }
  cell.backend = std::move(created.value());
  log::write("audio context ready (backend {})", cell.backend->name());
}

// After a loss: one try to reach the same kind of server again. The first failure of an
// outage is logged; the tries after it are not.
void recreate(ContextCell& cell) REQUIRES(cell.mutex) {
  auto created = backend::createBackendLike(cell.lostKind, &audioLogSink);
  if (!created) {
    if (!cell.failure) log::write("audio context init FAILED: {}", created.error().message());
    cell.failure = created.error();
    return;
  }
  cell.backend = std::move(created.value());
  cell.failure.reset();
  cell.lostKind.clear();
  log::write("audio context ready (backend {})", cell.backend->name());
}

}  // namespace

Result<std::shared_ptr<backend::Backend>> audioContext() {
  ContextCell& context = cell();
  MutexLock lock(context.mutex);
  if (!context.created) createFirst(context);
  if (context.backend && context.backend->lost()) {
    // Whoever still holds it lets it go when done; its devices keep what they need.
    context.lostKind = context.backend->name();
    context.backend.reset();
  }
  if (!context.backend && !context.lostKind.empty()) recreate(context);
  if (context.backend) return context.backend;
  return *context.failure;
}

void audioLogSink(std::string_view message) {
  const std::string_view trimmed = trimSpace(message);
  if (trimmed.empty()) return;
  log::write("audio: {}", trimmed);
}

}  // namespace parlotta::audio
