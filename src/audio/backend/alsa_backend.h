#pragma once
// The ALSA backend: the default device and the sound cards' devices from the PCM name hints
// (alsa_catalogue.h), opened through the plug layer, one thread per open device. The library's
// diagnostics go to the log, except while it walks the hints or opens a device: a failed open
// is told once, by the error it returns ("alsa: No such file or directory").

#include <memory>

#include "audio/backend/backend.h"

namespace parlotta::audio::backend {

// Fails when the ALSA configuration cannot be read.
Result<std::unique_ptr<Backend>> createAlsaBackend(const LogSink& logSink);

}  // namespace parlotta::audio::backend
