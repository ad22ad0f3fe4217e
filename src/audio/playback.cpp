#include "audio/playback.h"

#include <algorithm>
#include <utility>

#include "audio/spatial.h"
#include "common/log.h"

namespace parlotta::audio {

PlaybackPath::PlaybackPath(double spkGain, SpeakingSink speaking, const Clock& clock,
                           const OwnPlace* listener)
    : clock_(clock), listener_(listener), speaking_(std::move(speaking)), gains_(spkGain) {}

PlaybackPath::~PlaybackPath() = default;

void PlaybackPath::onPlayback(std::span<std::byte> output) {
  pace_.onRead(clock_.now(), output.size() / playbackFrameBytes);
  mixer_.mixInto(output);
}

PlaybackPath::Speaker* PlaybackPath::speakerFor(const voice::ReceivedVoice& frame) {
  auto found = speakers_.find(frame.sender);
  if (found != speakers_.end()) {
    found->second.incoming->setId(frame.id);
    return &found->second;
  }
  auto decoder = voice::OpusPacketDecoder::create();
  if (!decoder) {
    log::write("voice: {}", decoder.error().message());
    return nullptr;
  }
  Speaker speaker;
  speaker.voice = mixer_.addVoice();
  speaker.incoming = std::make_unique<IncomingVoice>(std::string(frame.id), gains_, *speaker.voice,
                                                     speaking_, clock_);
  speaker.playout = std::make_unique<VoicePlayout>(std::move(*decoder), *speaker.incoming,
                                                   *speaker.voice, pace_, clock_);
  return &speakers_.emplace(frame.sender, std::move(speaker)).first->second;
}

void PlaybackPath::onVoice(const voice::ReceivedVoice& frame) {
  MutexLock lock(speakersMutex_);
  Speaker* speaker = speakerFor(frame);
  if (speaker == nullptr) return;
  // The voice comes from where its packet says the speaker stands, as the own avatar stands now.
  speaker->voice->setGains(
      listener_ == nullptr ? centred
                           : earGains(listener_->position(), listener_->facing(), frame.position));
  speaker->playout->onPacket(frame.sequence, frame.opus, frame.samples, frame.endOfTransmission);
}

void PlaybackPath::onVoiceIdentity(std::uint32_t sender, std::string_view id) {
  MutexLock lock(speakersMutex_);
  auto found = speakers_.find(sender);
  if (found != speakers_.end()) found->second.incoming->setId(id);
}

void PlaybackPath::endSpeaker(Speaker& speaker) {
  speaker.playout->flush();
  speaker.incoming->onEnd();
  mixer_.retire(speaker.voice);
}

void PlaybackPath::onVoiceEnd(std::uint32_t sender) {
  MutexLock lock(speakersMutex_);
  auto found = speakers_.find(sender);
  if (found == speakers_.end()) return;
  endSpeaker(found->second);
  speakers_.erase(found);
}

void PlaybackPath::onVoiceEndAll() {
  MutexLock lock(speakersMutex_);
  for (auto& [sender, speaker] : speakers_) endSpeaker(speaker);
  speakers_.clear();
}

Clock::time_point PlaybackPath::onTimer() {
  Clock::time_point next = Clock::time_point::max();
  const Clock::time_point now = clock_.now();
  {
    MutexLock lock(speakersMutex_);
    for (auto& [sender, speaker] : speakers_) {
      if (speaker.playout->deadline() <= now) speaker.playout->play();
      if (speaker.incoming->deadline() <= now) speaker.incoming->onQuiet();
      next = std::min({next, speaker.incoming->deadline(), speaker.playout->deadline()});
    }
  }
  mixer_.tidy(now);
  return next;
}

void PlaybackPath::reset() { mixer_.reset(); }

void PlaybackPath::setSpeakerVolume(double gain) { gains_.setSpeakerVolume(gain); }

void PlaybackPath::setUserVolume(const std::string& id, double gain) {
  gains_.setUserVolume(id, gain);
}

std::optional<PlayoutStats> PlaybackPath::playoutStats(std::uint32_t sender) {
  MutexLock lock(speakersMutex_);
  auto found = speakers_.find(sender);
  if (found == speakers_.end()) return std::nullopt;
  return found->second.playout->stats();
}

std::size_t PlaybackPath::speakerCount() {
  MutexLock lock(speakersMutex_);
  return speakers_.size();
}

}  // namespace parlotta::audio
