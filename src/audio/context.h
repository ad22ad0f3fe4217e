#pragma once
// The process-wide audio context: the sound backend, created on first use. A failed first
// creation stays the answer for good. A backend that loses its sound server (the server
// restarted or ended) is replaced by a new one of the same kind at the first use once the
// server answers again; until then every use gets the reason it cannot be reached.

#include <memory>
#include <string_view>

#include "audio/backend/backend.h"
#include "common/error.h"

namespace parlotta::audio {

// The current backend (or the error). Concurrent callers wait for one creation. Holders keep
// the backend alive while they use it; the devices opened through it keep what they need.
Result<std::shared_ptr<backend::Backend>> audioContext();

// Where the backend's own messages go: trimmed, blanks dropped, "audio: %s" in the helper log.
void audioLogSink(std::string_view message);

}  // namespace parlotta::audio
