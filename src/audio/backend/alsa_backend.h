#pragma once
// The ALSA backend: devices from the PCM name hints, opened through the plug layer, one
// thread per open device.

#include <memory>

#include "audio/backend/backend.h"

namespace parlotta::audio::backend {

// Fails when the ALSA configuration cannot be read.
Result<std::unique_ptr<Backend>> createAlsaBackend(const LogSink& logSink);

}  // namespace parlotta::audio::backend
