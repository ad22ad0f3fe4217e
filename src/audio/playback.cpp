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
                                                   *speaker.voice, clock_);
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

// The flush comes first because it still feeds the incoming voice and the mix; onEnd() then closes
// the speaking run, and the voice is retired once no more will be written to it. Callers hold
// speakersMutex_ and drop the map entry afterwards.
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
      steppedUpTo_.reset();
      fraction_ = 0;
    }
  }
  mixer_.tidy(now);
  return schedule;
}

Clock::time_point PlaybackPath::playOut(Clock::time_point now) {
  using Duration = Clock::time_point::duration;
  // A run that came later than asked makes the next ones come earlier.
  if (playAt_ && now >= *playAt_) {
    lateness_ = std::max<Duration>(std::min<Duration>(now - *playAt_, kMostLateness),
                                   lateness_ - lateness_ / 64);
  }
  // A run that the schedule asked for, not one that incoming packets or messages brought on.
  const bool scheduled = playAt_ && now >= *playAt_;
  const Duration lead = kLead + lateness_;
  const auto coming = pace_.coming(now, now + lead);
  // What was queued while no device read is stale once one does.
  if (coming && !devicePaced_) mixer_.reset();
  devicePaced_ = coming.has_value();
  if (coming) {
    // Each speaker's audio for the reads that may come before the next run: the one expected
    // by then, and one that keeps to no grid and comes as late as reads came lately, up to
    // the next run. A spurt starts on a run the schedule asked for, a lead before its read, as
    // every later step of it comes, and after a read's worth of silence: its first packet
    // plays in the read after, so that the packets after it have a period more to come.
    steppedUpTo_.reset();
    const Clock::time_point nextRun = coming->nextRead - lead;
    std::size_t need = coming->samples;
    if (const auto later = pace_.coming(now, std::min(nextRun, coming->latestRead))) {
      need = std::max(need, later->samples);
    }
    for (auto& [sender, speaker] : speakers_) {
      speaker.playout->fill(need, coming->likely, coming->samples, scheduled);
    }
    return nextRun;
  }
  // No device reads: the playouts step for the clock's time, a second at most (the thread
  // was held up).
  if (!steppedUpTo_ || now - *steppedUpTo_ > std::chrono::seconds(1)) steppedUpTo_ = now;
  const double owed =
      double(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *steppedUpTo_).count()) *
          double(sampleRate) / 1e9 +
      fraction_;
  const auto samples = static_cast<std::int64_t>(owed);
  fraction_ = owed - double(samples);
  steppedUpTo_ = now;
  for (auto& [sender, speaker] : speakers_) speaker.playout->advance(samples);
  return now + frameDuration;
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
