#include "audio/backend/backend.h"

#include <fmt/format.h>

#include "audio/backend/alsa_backend.h"
#include "audio/backend/pulse_backend.h"

namespace parlotta::audio::backend {

Result<std::unique_ptr<Backend>> createBackend(const LogSink& logSink) {
  auto pulse = createPulseBackend(logSink);
  if (pulse) return pulse;
  logSink(fmt::format("no PulseAudio server ({}); trying alsa", pulse.error().message()));
  auto alsa = createAlsaBackend(logSink);
  if (alsa) return alsa;
  return Error(pulse.error().message() + "; " + alsa.error().message());
}

}  // namespace parlotta::audio::backend
