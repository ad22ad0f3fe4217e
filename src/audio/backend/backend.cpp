/*
 * Starts one backend: createBackend goes on to ALSA when PulseAudio fails, keeping the first error
 * to join with the second.
 */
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

Result<std::unique_ptr<Backend>> createBackendLike(std::string_view name, const LogSink& logSink) {
  // Any name but "alsa", an unknown one included, goes to PulseAudio, and a failure is returned
  // without trying the other.
  if (name == "alsa") return createAlsaBackend(logSink);
  return createPulseBackend(logSink);
}

}  // namespace parlotta::audio::backend
