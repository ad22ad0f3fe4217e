#include "audio/playback.h"

#include <algorithm>
#include <utility>

#include "common/log.h"

namespace parlotta::audio {

PlaybackPath::PlaybackPath(double spkGain, SpeakingSink speaking, const Clock& clock)
    : clock_(clock), speaking_(std::move(speaking)), gains_(spkGain) {}

PlaybackPath::~PlaybackPath() = default;

void PlaybackPath::onPlayback(std::span<std::byte> output) {
  pace_.onRead(clock_.now(), output.size() / 2);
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
                                                   *speaker.voice, clock_);
  return &speakers_.emplace(frame.sender, std::move(speaker)).first->second;
}

void PlaybackPath::onVoice(const voice::ReceivedVoice& frame) {
  MutexLock lock(speakersMutex_);
  Speaker* speaker = speakerFor(frame);
  if (speaker == nullptr) return;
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

voice::AudioSchedule PlaybackPath::onTimer() {
  voice::AudioSchedule schedule;
  const Clock::time_point now = clock_.now();
  {
    MutexLock lock(speakersMutex_);
    const Clock::time_point playAt = playOut(now);
    bool playing = false;
    for (auto& [sender, speaker] : speakers_) {
      if (speaker.incoming->deadline() <= now) speaker.incoming->onQuiet();
      schedule.next = std::min(schedule.next, speaker.incoming->deadline());
      playing = playing || speaker.playout->playing();
    }
    if (playing) {
      schedule.next = std::min(schedule.next, playAt);
      schedule.batchVoice = true;
      playAt_ = playAt;
    } else {
      playAt_.reset();
      clockedUpTo_.reset();
    }
  }
  mixer_.tidy(now);
  return schedule;
}

Clock::time_point PlaybackPath::playOut(Clock::time_point now) {
  // A run that came later than asked makes the next ones come earlier.
  if (playAt_ && now >= *playAt_) {
    lateness_ = std::max<Clock::time_point::duration>(std::min<Clock::time_point::duration>(now - *playAt_, kMostLateness),
                                          lateness_ - lateness_ / 64);
  }
  const Clock::time_point::duration lead = kLead + lateness_;
  if (const auto coming = pace_.coming(now, now + lead)) {
    // What was queued while no device read is stale now.
    if (!devicePaced_) mixer_.reset();
    devicePaced_ = true;
    clockedUpTo_.reset();
    for (auto& [sender, speaker] : speakers_) speaker.playout->fill(coming->samples);
    return coming->nextRead - lead;
  }
  devicePaced_ = false;
  // A second at most is made up for (the thread was held up).
  if (!clockedUpTo_ || now - *clockedUpTo_ > std::chrono::seconds(1)) clockedUpTo_ = now;
  const std::int64_t samples =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - *clockedUpTo_).count() *
      sampleRate / 1'000'000'000;
  *clockedUpTo_ += durationOf(samples);
  for (auto& [sender, speaker] : speakers_) speaker.playout->advance(samples);
  return *clockedUpTo_ + frameDuration;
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

std::optional<PlaybackPath::Backlog> PlaybackPath::backlog(std::uint32_t sender) {
  MutexLock lock(speakersMutex_);
  auto found = speakers_.find(sender);
  if (found == speakers_.end()) return std::nullopt;
  return Backlog{found->second.playout->buffered(), found->second.voice->queued()};
}

std::size_t PlaybackPath::speakerCount() {
  MutexLock lock(speakersMutex_);
  return speakers_.size();
}

}  // namespace parlotta::audio
