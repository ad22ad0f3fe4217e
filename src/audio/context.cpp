#include "audio/context.h"

#include <memory>
#include <mutex>

#include "common/log.h"
#include "common/text.h"

namespace parlotta::audio {
namespace {

struct ContextCell {
  std::unique_ptr<backend::Backend> backend;  // never released
  Result<backend::Backend*> result = Error("audio context not created");
};

ContextCell& createCell() {
  // Leaked on purpose: the context outlives every stream, including ones torn down while
  // the process exits.
  auto* cell = new ContextCell();
  auto created = backend::createBackend(&audioLogSink);
  if (created) {
    cell->backend = std::move(created.value());
    cell->result = cell->backend.get();
    log::write("audio context ready (backend {})", cell->backend->name());
  } else {
    cell->result = created.error();
    log::write("audio context init FAILED: {}", created.error().message());
  }
  return *cell;
}

}  // namespace

Result<backend::Backend*> audioContext() {
  static ContextCell& cell = createCell();
  return cell.result;
}

void audioLogSink(std::string_view message) {
  const std::string_view trimmed = trimSpace(message);
  if (trimmed.empty()) return;
  log::write("audio: {}", trimmed);
}

}  // namespace parlotta::audio
