#pragma once
// The PulseAudio backend: one threaded main loop and one server connection for the process.

#include <memory>

#include "audio/backend/backend.h"

namespace parlotta::audio::backend {

// Connects to the server that the environment names (PULSE_SERVER, else the user's default),
// without starting one. Fails with the server's answer when none is reachable.
Result<std::unique_ptr<Backend>> createPulseBackend(const LogSink& logSink);

}  // namespace parlotta::audio::backend
