#include "audio/backend/alsa_backend.h"

#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/backend/alsa_catalogue.h"
#include "common/mutex.h"

namespace parlotta::audio::backend {
namespace {

constexpr const char* kName = "alsa";
constexpr snd_pcm_uframes_t kPeriodFrames = frameSamples;
constexpr unsigned kPeriods = 4;
constexpr int kWaitMs = 50;  // how long a device thread waits before it looks at its stop

Error alsaError(int code) { return Error(fmt::format("{}: {}", kName, snd_strerror(code))); }

// The library's own diagnostics go to the log sink instead of standard error.
LogSink& librarySink() {
  static LogSink sink;
  return sink;
}

// While a thread walks the name hints or opens a device, the library's diagnostics on that
// thread are held back. The walk evaluates every PCM definition of the configuration, and on a
// machine without sound cards most of them fail: those failures are the walk's, not the
// user's. A failed open describes itself many lines deep; its result code says it in one
// line, which the caller writes.
thread_local bool quietLibrary = false;

class QuietLibrary {
 public:
  QuietLibrary() : outer_(quietLibrary) { quietLibrary = true; }
  ~QuietLibrary() { quietLibrary = outer_; }
  QuietLibrary(const QuietLibrary&) = delete;
  QuietLibrary& operator=(const QuietLibrary&) = delete;

 private:
  bool outer_;
};

void onLibraryError(const char*, int, const char* function, int err, const char* format, ...) {
  if (quietLibrary) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const LogSink& sink = librarySink();
  if (!sink) return;
  if (err != 0) {
    sink(fmt::format("{}: {}: {} ({})", kName, function ? function : "", text, snd_strerror(err)));
  } else {
    sink(fmt::format("{}: {}: {}", kName, function ? function : "", text));
  }
}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsDeleter {
  void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};

Status configure(snd_pcm_t* pcm, DeviceType type) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (int rc = snd_pcm_hw_params_malloc(&raw); rc < 0) return alsaError(rc);
  std::unique_ptr<snd_pcm_hw_params_t, HwParamsDeleter> params(raw);
  unsigned rate = sampleRate;
  snd_pcm_uframes_t period = kPeriodFrames;
  snd_pcm_uframes_t buffer = kPeriodFrames * kPeriods;
  int rc = snd_pcm_hw_params_any(pcm, raw);
  if (rc >= 0) rc = snd_pcm_hw_params_set_access(pcm, raw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (rc >= 0) rc = snd_pcm_hw_params_set_format(pcm, raw, SND_PCM_FORMAT_S16_LE);
  if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm, raw, channelsOf(type));
  if (rc >= 0) rc = snd_pcm_hw_params_set_rate(pcm, raw, rate, 0);
  if (rc >= 0) rc = snd_pcm_hw_params_set_period_size_near(pcm, raw, &period, nullptr);
  if (rc >= 0) rc = snd_pcm_hw_params_set_buffer_size_near(pcm, raw, &buffer);
  if (rc >= 0) rc = snd_pcm_hw_params(pcm, raw);
  if (rc < 0) return alsaError(rc);
  return {};
}

class AlsaDevice final : public Device {
 public:
  AlsaDevice(PcmHandle pcm, DeviceConfig config)
      : pcm_(std::move(pcm)), config_(std::move(config)) {}

  ~AlsaDevice() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    snd_pcm_drop(pcm_.get());
  }

  Status start() override {
    if (thread_.joinable()) return {};
    QuietLibrary quiet;
    if (int rc = snd_pcm_prepare(pcm_.get()); rc < 0) return alsaError(rc);
    if (config_.type == DeviceType::capture) {
      if (int rc = snd_pcm_start(pcm_.get()); rc < 0) return alsaError(rc);
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    return {};
  }

 private:
  // A device without a clock of its own (null, file) takes or gives periods as fast as it is
  // asked: hold such a device to real time, a buffer ahead at most.
  static void pace(const std::stop_token& stop, std::chrono::steady_clock::time_point started,
                   std::uint64_t frames) {
    using namespace std::chrono;
    const auto due = started + microseconds(frames * 1'000'000 / sampleRate);
    const auto ahead = microseconds(kPeriodFrames * (kPeriods + 1) * 1'000'000 / sampleRate);
    for (auto now = steady_clock::now(); now + ahead < due && !stop.stop_requested();
         now = steady_clock::now()) {
      std::this_thread::sleep_for(
          std::min<steady_clock::duration>(due - ahead - now, milliseconds(10)));
    }
  }

  void run(const std::stop_token& stop) {
    std::vector<std::byte> block(kPeriodFrames * bytesPerFrame(config_.type));
    const bool capture = config_.type == DeviceType::capture;
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t frames = 0;
    while (!stop.stop_requested()) {
      const int ready = snd_pcm_wait(pcm_.get(), kWaitMs);
      if (ready < 0) {
        if (!recover(ready)) return;
        if (capture) snd_pcm_start(pcm_.get());
        continue;
      }
      if (ready == 0) continue;
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
      if (avail < 0) {
        if (!recover(static_cast<int>(avail))) return;
        if (capture) snd_pcm_start(pcm_.get());
        continue;
      }
      while (avail >= static_cast<snd_pcm_sframes_t>(kPeriodFrames) && !stop.stop_requested()) {
        const snd_pcm_sframes_t done = capture ? readPeriod(block) : writePeriod(block);
        if (done < 0) {
          if (!recover(static_cast<int>(done))) return;
          if (capture) snd_pcm_start(pcm_.get());
          break;
        }
        if (done == 0) break;
        avail -= done;
        frames += static_cast<std::uint64_t>(done);
        pace(stop, started, frames);
      }
    }
  }

  // Recovers from an overrun, an underrun or a suspension. An error beyond that (the device
  // gone) ends the device: told once, and the thread ends.
  bool recover(int code) {
    const int rc = snd_pcm_recover(pcm_.get(), code, 1);
    if (rc >= 0) return true;
    if (config_.onFailure) config_.onFailure(alsaError(rc));
    return false;
  }

  snd_pcm_sframes_t readPeriod(std::vector<std::byte>& block) {
    const snd_pcm_sframes_t got = snd_pcm_readi(pcm_.get(), block.data(), kPeriodFrames);
    if (got == -EAGAIN) return 0;
    if (got > 0) {
      const auto bytes = static_cast<std::size_t>(got) * bytesPerFrame(DeviceType::capture);
      config_.callback({}, std::span<const std::byte>(block.data(), bytes),
                       static_cast<std::uint32_t>(got));
    }
    return got;
  }

  snd_pcm_sframes_t writePeriod(std::vector<std::byte>& block) {
    config_.callback(std::span<std::byte>(block), {}, static_cast<std::uint32_t>(kPeriodFrames));
    const snd_pcm_sframes_t put = snd_pcm_writei(pcm_.get(), block.data(), kPeriodFrames);
    return put == -EAGAIN ? 0 : put;
  }

  PcmHandle pcm_;
  DeviceConfig config_;
  std::jthread thread_;
};

class AlsaBackend final : public Backend {
 public:
  const char* name() const override { return kName; }

  Result<std::vector<DeviceInfo>> enumerate(DeviceType type) override {
    auto hints = readHints();
    if (!hints) return hints.error();
    return alsaCatalogue(*hints, type, hasPcm("default"));
  }

  Result<std::unique_ptr<Device>> open(DeviceConfig config) override {
    const std::string name = config.id.value_or("default");
    const snd_pcm_stream_t stream =
        config.type == DeviceType::capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    snd_pcm_t* raw = nullptr;
    QuietLibrary quiet;
    // The plug layer converts rate and format when the device cannot take ours; a
    // configuration without it gets the device as it is.
    int rc = -ENOENT;
    if (hasPcm("plug") && !name.starts_with("plug:")) {
      rc = snd_pcm_open(&raw, ("plug:" + quotedPcm(name)).c_str(), stream, SND_PCM_NONBLOCK);
    }
    if (rc < 0) rc = snd_pcm_open(&raw, name.c_str(), stream, SND_PCM_NONBLOCK);
    if (rc < 0) return alsaError(rc);
    PcmHandle pcm(raw);
    if (Status status = configure(pcm.get(), config.type); !status) return status.error();
    return std::unique_ptr<Device>(std::make_unique<AlsaDevice>(std::move(pcm), std::move(config)));
  }

 private:
  static bool hasPcm(const char* name) {
    snd_config_t* node = nullptr;
    return snd_config != nullptr &&
           snd_config_search(snd_config, ("pcm." + std::string(name)).c_str(), &node) >= 0;
  }

  Result<std::vector<AlsaHint>> readHints() {
    MutexLock lock(hintMutex_);
    void** hints = nullptr;
    int rc = 0;
    {
      QuietLibrary quiet;
      rc = snd_device_name_hint(-1, "pcm", &hints);
    }
    if (rc < 0) return alsaError(rc);
    std::vector<AlsaHint> read;
    for (void** hint = hints; *hint != nullptr; ++hint) {
      read.push_back(
          {hintField(*hint, "NAME"), hintField(*hint, "DESC"), hintField(*hint, "IOID")});
    }
    snd_device_name_free_hint(hints);
    return read;
  }

  static std::string hintField(const void* hint, const char* field) {
    char* value = snd_device_name_get_hint(hint, field);
    std::string text = value != nullptr ? value : "";
    std::free(value);
    return text;
  }

  // A PCM name with arguments ("hw:CARD=x,DEV=0") must be quoted to be the plug's slave.
  static std::string quotedPcm(const std::string& name) {
    if (name.find_first_of(":,") == std::string::npos) return name;
    return "\"" + name + "\"";
  }

  Mutex hintMutex_;  // the name hints walk the global configuration
};

}  // namespace

Result<std::unique_ptr<Backend>> createAlsaBackend(const LogSink& logSink) {
  librarySink() = logSink;
  snd_lib_error_set_handler(&onLibraryError);
  if (int rc = snd_config_update(); rc < 0) return alsaError(rc);
  logSink(fmt::format("{}: configuration loaded", kName));
  return std::unique_ptr<Backend>(std::make_unique<AlsaBackend>());
}

}  // namespace parlotta::audio::backend
