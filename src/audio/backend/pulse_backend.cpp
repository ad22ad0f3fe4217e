/*
 * Turns PulseAudio's asynchronous calls into blocking ones: a request is issued under the main
 * loop's lock, the caller sleeps on the loop, and a callback on the loop thread stores the outcome
 * and signals. A backend is made only around a connection that reached the ready state, and it
 * gives a shared reference to that connection to the devices it opens. Audio takes the opposite
 * way: the loop thread asks a stream for data or offers it, and the device's callback runs right
 * there with the lock held. Connecting, starting, listing and destroying therefore belong on other
 * threads, as the loop thread cannot wait for itself.
 */
#include "audio/backend/pulse_backend.h"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <memory>

namespace parlotta::audio::backend {
namespace {

constexpr const char* kName = "pulseaudio";

// Takes a code instead of the context, since some failures happen before there is a context to
// ask.
Error pulseError(int code) { return Error(fmt::format("{}: {}", kName, pa_strerror(code))); }

// Holds the main loop's lock for a scope.
class LoopLock {
 public:
  // Must not run on the loop thread, which already holds the lock while it dispatches callbacks;
  // PulseAudio aborts on that.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Frees the list on every way out of a function; the context and the stream keep copies of their
// own.
struct ProplistDeleter {
  void operator()(pa_proplist* list) const { pa_proplist_free(list); }
};

// Waits (with the loop lock held) until the operation has run its callback.
void waitFor(pa_threaded_mainloop* loop, pa_operation* op) {
  // A null operation means the request was not even sent. Nothing is waited for, and the caller's
  // result keeps the value it had before the call.
  if (op == nullptr) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  // The loop above rechecks the state because a signal meant for something else wakes it too. It
  // also ends when the operation was cancelled, as happens when the connection breaks; the
  // callback has then not run, so callers must check the result it would have stored.
  pa_operation_unref(op);
}

// The connection to the server: the threaded main loop and the context. Shared by the backend
// and every device opened through it, so that the last of them stops the loop and disconnects.
class Connection {
 public:
  explicit Connection(LogSink logSink) : logSink_(std::move(logSink)) {}
  // Stopping joins the loop thread, so the context can then be taken down without the lock. The
  // state callback goes first, or the disconnect would report itself as a lost server. The loop is
  // freed last because the context uses its API. The null checks cover a connect() that failed
  // halfway.
  ~Connection() {
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Everything up to the start of the loop runs without the lock, as there is no loop thread yet.
  // The state callback is set before that too, so no state change is missed. On failure the
  // members stay as they are and the destructor cleans up.
  Status connect() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return pulseError(PA_ERR_INTERNAL);
    std::unique_ptr<pa_proplist, ProplistDeleter> props(pa_proplist_new());
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, "parlotta");
    context_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "parlotta", props.get());
    if (context_ == nullptr) return pulseError(PA_ERR_INTERNAL);
    pa_context_set_state_callback(context_, &Connection::onState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return pulseError(pa_context_errno(context_));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return pulseError(PA_ERR_INTERNAL);
    LoopLock lock(loop_);
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      // The states on the way to ready count as good, so only a failed or ended connection leaves
      // here.
      if (!PA_CONTEXT_IS_GOOD(state)) return pulseError(pa_context_errno(context_));
      pa_threaded_mainloop_wait(loop_);
    }
    // From here on a broken connection counts as lost. Before this, a failure is told only by the
    // error returned.
    ready_ = true;
    logSink_(fmt::format("{}: connected to {} (server {})", kName,
                         pa_context_get_server(context_) ? pa_context_get_server(context_) : "?",
                         pa_context_get_server_protocol_version(context_)));
    return {};
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // Atomic, so that any thread can ask without taking the loop lock.
  bool lost() const { return lost_.load(std::memory_order_acquire); }

 private:
  // On the loop thread, with the loop lock held.
  static void onState(pa_context* context, void* self) {
    auto* connection = static_cast<Connection*>(self);
    // A context can pass through more than one bad state; the lost flag keeps the message to one.
    // The log sink runs on the loop thread here, so it must not call back into anything that takes
    // the lock.
    if (connection->ready_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) &&
        !connection->lost()) {
      connection->lost_.store(true, std::memory_order_release);
      connection->logSink_(fmt::format("{}: connection to the sound server lost: {}", kName,
                                       pa_strerror(pa_context_errno(context))));
    }
    // Sent on every change, good or bad, because connect() sleeps until the next one and rechecks.
    pa_threaded_mainloop_signal(connection->loop_, 0);
  }

  const LogSink logSink_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;  // under the loop lock once the loop runs
  std::atomic<bool> lost_{false};
};

class PulseDevice final : public Device {
 public:
  // The loop and the context are read from the member, as the parameter has been moved from by
  // then. This needs connection_ to stay declared before them.
  PulseDevice(std::shared_ptr<Connection> connection, DeviceConfig config)
      : connection_(std::move(connection)),
        loop_(connection_->loop()),
        context_(connection_->context()),
        config_(std::move(config)) {}

  ~PulseDevice() override {
    // Released at the end of this body, before connection_ is destroyed. If that was the last
    // reference, the loop is stopped, which must not happen with the lock held.
    LoopLock lock(loop_);
    if (stream_ == nullptr) return;
    // Callbacks run on the loop thread with the lock held: once they are unset under the
    // lock, none reaches the owner again.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Blocks until the stream is ready but leaves it corked, so that audio runs only after start().
  // A stream that fails here is released by the destructor.
  Status connect() {
    LoopLock lock(loop_);
    std::unique_ptr<pa_proplist, ProplistDeleter> props(pa_proplist_new());
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, "parlotta");
    pa_proplist_sets(props.get(), PA_PROP_MEDIA_ROLE, "phone");
    const bool capture = config_.type == DeviceType::capture;
    const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, sampleRate,
                                      static_cast<std::uint8_t>(channelsOf(config_.type))};
    stream_ = pa_stream_new_with_proplist(context_, capture ? "voice capture" : "voice playback",
                                          &sampleFormat, nullptr, props.get());
    if (stream_ == nullptr) return pulseError(pa_context_errno(context_));
    pa_stream_set_state_callback(stream_, &PulseDevice::onState, this);

    // In bytes. Four of these make 40 ms at 48 kHz, so a frame is 480 samples: 960 bytes for mono
    // capture, 1920 for stereo playback.
    const std::uint32_t oneFrame = frameSamples * bytesPerFrame(config_.type);
    pa_buffer_attr attr{};
    // The largest value leaves a field to the server; the branches below set just the ones that
    // matter for their direction.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const char* device = config_.id ? config_.id->c_str() : nullptr;
    // The timing flags keep the server's latency figures current for the latency sink.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                       PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    int rc = 0;
    if (capture) {
      // Asks for captured audio in pieces of one frame, which keeps the capture delay short.
      attr.fragsize = oneFrame;
      pa_stream_set_read_callback(stream_, &PulseDevice::onRead, this);
      rc = pa_stream_connect_record(stream_, device, &attr, flags);
    } else {
      // 40 ms between the mix and the device, in requests of a frame: the playout makes each
      // speaker's audio just before the request that takes it, and what the server holds
      // covers a sound server's graph that holds its reads back for a while and then takes
      // them at once (a young PipeWire graph does; with 20 ms, speech came out broken).
      attr.tlength = 4 * oneFrame;
      attr.minreq = oneFrame;
      // Set before connecting, because the server may ask for the first fill while the stream is
      // still corked: the data callback can run before start() is called.
      pa_stream_set_write_callback(stream_, &PulseDevice::onWrite, this);
      rc = pa_stream_connect_playback(stream_, device, &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) return pulseError(pa_context_errno(context_));
    // The connect call only begins the handshake; onState signals each change until the stream is
    // ready or has failed.
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return pulseError(pa_context_errno(context_));
      pa_threaded_mainloop_wait(loop_);
    }
  }

  Status start() override {
    LoopLock lock(loop_);
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return pulseError(PA_ERR_BADSTATE);
    }
    // Cleared first, so that a request that is cancelled or never sent reads as a failure and not
    // as an earlier success.
    corkResult_ = 0;
    waitFor(loop_, pa_stream_cork(stream_, 0, &PulseDevice::onCorked, this));
    if (corkResult_ == 0) return pulseError(pa_context_errno(context_));
    // Set only after the server has confirmed, still under the lock. Earlier failures are returned
    // to the caller and do not reach onFailure.
    started_ = true;
    return {};
  }

 private:
  // On the loop thread, with the loop lock held. A started stream that fails or ends was
  // ended by the server (gone, or the device removed): told once.
  static void onState(pa_stream* stream, void* self) {
    auto* device = static_cast<PulseDevice*>(self);
    // The failed flag keeps a stream that goes from failed to terminated from being told twice.
    // The callback runs with the lock held, so it must not destroy the device.
    if (device->started_ && !device->failed_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      device->failed_ = true;
      if (device->config_.onFailure) {
        device->config_.onFailure(pulseError(pa_context_errno(device->context_)));
      }
    }
    pa_threaded_mainloop_signal(device->loop_, 0);
  }

  static void onCorked(pa_stream*, int success, void* self) {
    auto* device = static_cast<PulseDevice*>(self);
    device->corkResult_ = success != 0 ? 1 : 0;
    pa_threaded_mainloop_signal(device->loop_, 0);
  }

  // Fills the request piece by piece, as the library may offer a smaller buffer than asked for.
  // Only whole stereo frames of 4 bytes are written: a request of 1922 bytes would give 1920
  // bytes, or 480 frames, and the 2 left over would round down to nothing and end the loop.
  static void onWrite(pa_stream* stream, std::size_t bytes, void* self) {
    auto* device = static_cast<PulseDevice*>(self);
    while (bytes > 0) {
      void* data = nullptr;
      std::size_t size = bytes;
      if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) return;
      const std::size_t frameBytes = bytesPerFrame(DeviceType::playback);
      size -= size % frameBytes;
      if (size == 0) {
        // A buffer that was begun must be either written or handed back.
        pa_stream_cancel_write(stream);
        return;
      }
      device->config_.callback(std::span<std::byte>(static_cast<std::byte*>(data), size), {},
                               static_cast<std::uint32_t>(size / frameBytes));
      if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      // Sizes are unsigned, so a buffer larger than the rest must not take the count below zero.
      bytes = bytes > size ? bytes - size : 0;
    }
    device->tellLatency(stream);
  }

  // On the loop thread: the stream's latency as the server last told it, interpolated.
  void tellLatency(pa_stream* stream) const {
    if (!config_.onLatency) return;
    pa_usec_t usec = 0;
    int negative = 0;
    // Fails until the first timing report from the server has arrived; nothing is told then.
    if (pa_stream_get_latency(stream, &usec, &negative) != 0) return;
    // The sign comes separately from the amount, and a latency below zero is told as zero.
    config_.onLatency(std::chrono::microseconds(negative != 0 ? 0 : usec));
  }

  // The byte count is ignored, since the loop takes fragments until none is left.
  static void onRead(pa_stream* stream, std::size_t, void* self) {
    auto* device = static_cast<PulseDevice*>(self);
    for (;;) {
      const void* data = nullptr;
      std::size_t size = 0;
      // Size zero means the queue is empty, and then there is nothing to drop. A hole has a size
      // and must be dropped like data, or the next peek would return it again.
      if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) break;
      // A hole (data == nullptr) carries no samples: dropped.
      constexpr std::size_t frameBytes = bytesPerFrame(DeviceType::capture);
      if (data != nullptr && size >= frameBytes) {
        const std::size_t whole = size - size % frameBytes;
        device->config_.callback(
            {}, std::span<const std::byte>(static_cast<const std::byte*>(data), whole),
            static_cast<std::uint32_t>(whole / frameBytes));
      }
      // Only after the callback, because the span it was given points into this fragment.
      pa_stream_drop(stream);
    }
    device->tellLatency(stream);
  }

  const std::shared_ptr<Connection> connection_;
  pa_threaded_mainloop* const loop_;
  pa_context* const context_;
  DeviceConfig config_;
  pa_stream* stream_ = nullptr;
  int corkResult_ = 0;
  bool started_ = false;  // under the loop lock, as the next
  bool failed_ = false;
};

class PulseBackend final : public Backend {
 public:
  explicit PulseBackend(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)),
        loop_(connection_->loop()),
        context_(connection_->context()) {}

  const char* name() const override { return kName; }

  Result<std::vector<DeviceInfo>> enumerate(DeviceType type) override {
    // Lives on this stack frame while the loop thread fills it, so the function must not return
    // before the operation is over.
    Listing listing{this, {}, false};
    LoopLock lock(loop_);
    pa_operation* op = type == DeviceType::capture
                           ? pa_context_get_source_info_list(context_, &onSource, &listing)
                           : pa_context_get_sink_info_list(context_, &onSink, &listing);
    if (op == nullptr) return pulseError(pa_context_errno(context_));
    waitFor(loop_, op);
    // Still false when the server reported an error or the connection broke midway, so a partial
    // list is never returned.
    if (!listing.finished) return pulseError(pa_context_errno(context_));
    return std::move(listing.devices);
  }

  bool lost() const override { return connection_->lost(); }

  Result<std::unique_ptr<Device>> open(DeviceConfig config) override {
    auto device = std::make_unique<PulseDevice>(connection_, std::move(config));
    if (Status status = device->connect(); !status) return status.error();
    return std::unique_ptr<Device>(std::move(device));
  }

 private:
  struct Listing {
    PulseBackend* backend;
    std::vector<DeviceInfo> devices;
    bool finished;
  };

  static void add(Listing& listing, const char* name, const char* description) {
    // A device without a description is shown by its name; the identifier is always the name, as
    // that is what opens it.
    listing.devices.push_back({description ? description : (name ? name : ""), name ? name : ""});
  }

  static void onSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto& listing = *static_cast<Listing*>(data);
    // The end marker comes without a device, so it is checked before info is read: above zero the
    // list is complete, below zero it failed.
    if (eol != 0) {
      listing.finished = eol > 0;
      pa_threaded_mainloop_signal(listing.backend->loop_, 0);
      return;
    }
    add(listing, info->name, info->description);
  }

  static void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto& listing = *static_cast<Listing*>(data);
    if (eol != 0) {
      listing.finished = eol > 0;
      pa_threaded_mainloop_signal(listing.backend->loop_, 0);
      return;
    }
    // A monitor of a sink replays what is played; it is no microphone.
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    add(listing, info->name, info->description);
  }

  const std::shared_ptr<Connection> connection_;
  pa_threaded_mainloop* const loop_;
  pa_context* const context_;
};

}  // namespace

Result<std::unique_ptr<Backend>> createPulseBackend(const LogSink& logSink) {
  auto connection = std::make_shared<Connection>(logSink);
  // On failure the connection's last reference goes here, which also stops a loop that was already
  // running.
  if (Status status = connection->connect(); !status) return status.error();
  return std::unique_ptr<Backend>(std::make_unique<PulseBackend>(std::move(connection)));
}

}  // namespace parlotta::audio::backend
