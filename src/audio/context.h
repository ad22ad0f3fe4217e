#pragma once
// The process-wide audio context: the sound backend, created on first use and kept for the
// life of the process. A failed creation stays the answer for good.

#include <string_view>

#include "audio/backend/backend.h"
#include "common/error.h"

namespace parlotta::audio {

// The same backend (or the same error) on every call; concurrent first callers wait for the
// one creation.
Result<backend::Backend*> audioContext();

// Where the backend's own messages go: trimmed, blanks dropped, "audio: %s" in the helper log.
void audioLogSink(std::string_view message);

}  // namespace parlotta::audio
