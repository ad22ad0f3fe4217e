#include "audio/playback.h"

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "audio/incoming_voice.h"
#include "audio/mixer.h"
#include "audio/playback_gains.h"

namespace parlotta::audio {
namespace {

struct Worker {
  std::jthread thread;
  std::atomic<bool> done{false};  // set by the worker as its last step
};

}  // namespace

struct PlaybackPath::State {
  State(double spkGain, SpeakingSink speakingSink, const Clock& clockRef)
      : clock(clockRef), speaking(std::move(speakingSink)), gains(spkGain) {}

  void runWorker(std::stop_token stop, const voice::IncomingStream& stream,
                 const std::shared_ptr<RingBuffer>& queue);
  // Takes the workers that have finished out of the list, for joining without the lock.
  std::list<Worker> takeFinishedWorkers();

  const Clock& clock;
  const SpeakingSink speaking;
  PlaybackGains gains;
  Mixer mixer;
  std::mutex workersMu;  // guards workers
  std::list<Worker> workers;
};

void PlaybackPath::State::runWorker(std::stop_token stop, const voice::IncomingStream& stream,
                                    const std::shared_ptr<RingBuffer>& queue) {
  voice::PacketQueue& packets = *stream.packets;
  // Stopping the worker closes its packet queue, which ends any wait for a packet.
  const std::stop_callback closeOnStop(stop, [&packets] { packets.close(); });

  IncomingVoice::Identify identify = [client = stream.client, user = stream.user] {
    return client ? client->voiceIdentity(user) : std::string();
  };
  IncomingVoice voice(std::move(identify), gains, *queue, speaking, clock);
  for (;;) {
    std::optional<voice::VoicePacket> packet;
    const auto taken = packets.takeFor(voice.quietTimeout(), packet);
    if (taken == voice::PacketQueue::Taken::closed) break;
    if (taken == voice::PacketQueue::Taken::timeout) {
      voice.onQuiet();
      continue;
    }
    voice.onPacket(*packet);
  }
  voice.onEnd();
  mixer.retire(queue);
}

std::list<Worker> PlaybackPath::State::takeFinishedWorkers() {
  std::list<Worker> finished;
  std::lock_guard lock(workersMu);
  for (auto it = workers.begin(); it != workers.end();) {
    const auto next = std::next(it);
    if (it->done.load()) finished.splice(finished.end(), workers, it);
    it = next;
  }
  return finished;
}

PlaybackPath::PlaybackPath(double spkGain, SpeakingSink speaking, const Clock& clock)
    : state_(std::make_unique<State>(spkGain, std::move(speaking), clock)) {}

PlaybackPath::~PlaybackPath() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(state_->workersMu);
    workers.swap(state_->workers);
  }
  for (Worker& worker : workers) worker.thread.request_stop();
  workers.clear();  // joins
}

void PlaybackPath::onPlayback(std::span<std::byte> output) { state_->mixer.mixInto(output); }

void PlaybackPath::startIncoming(voice::IncomingStream stream) {
  if (!stream.packets) return;
  // Threads of streams that have ended are joined here, so they do not pile up.
  for (Worker& finished : state_->takeFinishedWorkers()) finished.thread.join();

  std::shared_ptr<RingBuffer> queue = state_->mixer.addQueue();
  std::lock_guard lock(state_->workersMu);
  Worker& worker = state_->workers.emplace_back();
  worker.thread =
      std::jthread([state = state_.get(), stream = std::move(stream), queue = std::move(queue),
                    &done = worker.done](std::stop_token stop) {
        state->runWorker(std::move(stop), stream, queue);
        done.store(true);
      });
}

void PlaybackPath::joinIncoming() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(state_->workersMu);
    workers.swap(state_->workers);
  }
  // Each ends once its packet queue is closed; no stop is requested here.
  for (Worker& worker : workers) worker.thread.join();
}

void PlaybackPath::reset() { state_->mixer.reset(); }

void PlaybackPath::setSpeakerVolume(double gain) { state_->gains.setSpeakerVolume(gain); }

void PlaybackPath::setUserVolume(const std::string& id, double gain) {
  state_->gains.setUserVolume(id, gain);
}

}  // namespace parlotta::audio
