#include "audio/mixer.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace parlotta::audio {
namespace {

// Room for the bound plus what arrives while the callback is between two reads.
constexpr std::size_t kVoiceSlack = 16384;

// Both ears' gains in one word, so that the callback never reads one ear's new gain with the
// other's old one.
std::uint64_t packed(EarGains gains) {
  return std::uint64_t{std::bit_cast<std::uint32_t>(gains.left)} << 32 |
         std::bit_cast<std::uint32_t>(gains.right);
}
EarGains unpacked(std::uint64_t bits) {
  return {std::bit_cast<float>(static_cast<std::uint32_t>(bits >> 32)),
          std::bit_cast<float>(static_cast<std::uint32_t>(bits))};
}

}  // namespace

Mixer::Voice::Voice(std::size_t bound)
    : bound_(bound), ring_(bound + kVoiceSlack), gains_(packed(centred)) {}

void Mixer::Voice::setGains(EarGains gains) {
  gains_.store(packed(gains), std::memory_order_relaxed);
}

EarGains Mixer::Voice::gains() const { return unpacked(gains_.load(std::memory_order_relaxed)); }

void Mixer::Voice::write(std::span<const std::int16_t> samples) {
  // A full ring means nobody plays (no device): the newest samples are the ones lost then.
  ring_.write(samples);
}

std::size_t Mixer::Voice::queued() const {
  // What a reset asked to discard is gone already for the writer.
  const std::uint64_t written = ring_.written();
  const std::uint64_t gone =
      std::max(ring_.consumed(), discardBefore_.load(std::memory_order_acquire));
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(written - std::min(written, gone), bound_));
}

std::size_t Mixer::Voice::read(std::span<std::int16_t> destination) {
  // What a reset marked goes first, then the oldest samples beyond the bound. The acquire pairs
  // with the release in reset().
  ring_.discardBefore(discardBefore_.load(std::memory_order_acquire));
  ring_.keepNewest(bound_);
  return ring_.read(destination);
}

Mixer::Mixer(std::size_t queueBound)
    : queueBound_(queueBound), voiceSamples_(kChunk), sum_(2 * kChunk) {
  MutexLock lock(editMutex_);
  publish({});
}

Mixer::~Mixer() = default;

void Mixer::publish(std::vector<std::shared_ptr<Voice>> voices) {
  auto list = std::make_unique<List>();
  list->voices = std::move(voices);
  // The new list must be current before reading_ is looked at. A callback that announces the old
  // list after that look then finds current_ changed and takes the new one.
  current_.store(list.get());
  lists_.push_back(std::move(list));
  freeUnreadLists();
}

void Mixer::freeUnreadLists() {
  List* const reading = reading_.load();
  List* const current = current_.load();
  std::erase_if(lists_, [&](const std::unique_ptr<List>& list) {
    return list.get() != current && list.get() != reading;
  });
}

std::shared_ptr<Mixer::Voice> Mixer::addVoice() {
  auto voice = std::make_shared<Voice>(queueBound_);
  MutexLock lock(editMutex_);
  std::vector<std::shared_ptr<Voice>> voices = current_.load()->voices;
  // A copy, because the callback may be walking the published list.
  voices.push_back(voice);
  publish(std::move(voices));
  return voice;
}

void Mixer::retire(const std::shared_ptr<Voice>& voice) {
  MutexLock lock(editMutex_);
  // A second call would count the voice twice and give it a newer place in the order.
  if (voice->retired_) return;
  voice->retired_ = true;
  voice->retiredOrder_ = retiredSoFar_++;
  ++retiredCount_;
}

bool Mixer::leaves(Voice& voice, Clock::time_point now, std::uint64_t firstKept) {
  if (!voice.retired_) return false;
  if (voice.queued() == 0 || voice.retiredOrder_ < firstKept) return true;
  // Unread: the callback's position has not moved since a tidy first saw it there.
  const std::uint64_t consumed = voice.ring_.consumed();
  // The first sight, or progress since the last one, restarts the wait; only a position that
  // stands still for unreadBound lets the voice go.
  if (!voice.lastReadSeen_ || consumed != voice.lastConsumed_) {
    voice.lastConsumed_ = consumed;
    voice.lastReadSeen_ = now;
    return false;
  }
  return now - *voice.lastReadSeen_ >= unreadBound;
}

void Mixer::tidy(Clock::time_point now) {
  MutexLock lock(editMutex_);
  if (retiredCount_ > 0) {
    const std::vector<std::shared_ptr<Voice>>& voices = current_.load()->voices;
    // Retired voices numbered below this leave even with audio queued. With a bound of 8, say, 10
    // retirements give 2, so numbers 0 and 1 go. The min keeps the unsigned subtraction from
    // wrapping while there are fewer.
    const std::uint64_t firstKept =
        retiredSoFar_ - std::min<std::uint64_t>(retiredSoFar_, retiredBound);
    std::vector<std::shared_ptr<Voice>> kept;
    kept.reserve(voices.size());
    for (const std::shared_ptr<Voice>& voice : voices) {
      if (!leaves(*voice, now, firstKept)) kept.push_back(voice);
    }
    // Counted before publishing, since publish may free the list that voices refers to.
    if (const std::size_t removed = voices.size() - kept.size(); removed > 0) {
      retiredCount_ -= removed;
      publish(std::move(kept));
      return;
    }
  }
  // Frees a replaced list that the callback was still reading when it was swapped out.
  if (lists_.size() > 1) freeUnreadLists();
}

void Mixer::mixInto(std::span<std::byte> output) {
  RUN_ON(callback_);
  // Announce the list before using it, and make sure it was still current after announcing:
  // an edit frees only lists that are neither current nor announced.
  List* list = nullptr;
  do {
    list = current_.load();
    reading_.store(list);
  } while (list != current_.load());

  constexpr std::size_t kFrameBytes = playbackFrameBytes;
  const std::size_t frames = output.size() / kFrameBytes;
  for (std::size_t start = 0; start < frames; start += kChunk) {
    const std::size_t count = std::min(kChunk, frames - start);
    std::fill_n(sum_.begin(), 2 * count, 0.0F);
    for (const std::shared_ptr<Voice>& voice : list->voices) mixVoice(*voice, count);
    std::byte* out = output.data() + start * kFrameBytes;
    for (std::size_t i = 0; i < 2 * count; ++i) {
      // Rounded to the nearest sample value (half away from zero).
      const float clamped = std::clamp(sum_[i], -32768.0F, 32767.0F);
      const auto sample = static_cast<std::int32_t>(clamped + std::copysign(0.5F, clamped));
      const auto bits = static_cast<std::uint16_t>(sample);
      out[2 * i] = static_cast<std::byte>(bits & 0xFF);
      out[2 * i + 1] = static_cast<std::byte>(bits >> 8);
    }
  }
  std::fill(output.begin() + static_cast<std::ptrdiff_t>(frames * kFrameBytes), output.end(),
            std::byte{0});
  reading_.store(nullptr);
}

void Mixer::mixVoice(Voice& voice, std::size_t count) {
  const std::size_t n = voice.read(std::span(voiceSamples_.data(), count));
  const EarGains target = voice.gains();
  const EarGains from = voice.mixedGains_.value_or(target);
  voice.mixedGains_ = target;
  if (n == 0) return;
  // From the gains of the last sample mixed to the new ones, in even steps across the samples.
  const float stepLeft = (target.left - from.left) / static_cast<float>(n);
  const float stepRight = (target.right - from.right) / static_cast<float>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float sample = voiceSamples_[i];
    const auto at = static_cast<float>(i + 1);
    sum_[2 * i] += sample * (from.left + stepLeft * at);
    sum_[2 * i + 1] += sample * (from.right + stepRight * at);
  }
}

void Mixer::reset() {
  MutexLock lock(editMutex_);
  for (const std::shared_ptr<Voice>& voice : current_.load()->voices) {
    // Only a mark: the samples written so far are dropped at the voice's next read, and later ones
    // are kept.
    voice->discardBefore_.store(voice->ring_.written(), std::memory_order_release);
  }
}

std::size_t Mixer::voiceCount() {
  MutexLock lock(editMutex_);
  // Includes retired voices that tidy has not dropped yet.
  return current_.load()->voices.size();
}

}  // namespace parlotta::audio
