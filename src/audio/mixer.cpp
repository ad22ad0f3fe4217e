/*
 * Each voice owns a ring that write() fills and the mixing callback drains. The voices to mix
 * stand in a list that is not changed once published: addVoice and tidy build a new one under
 * editMutex_ and swap the atomic pointer, so mixInto needs no lock. A voice leaves in two steps:
 * retire only marks it, and a later tidy drops it. lists_ owns the lists, including a replaced one
 * that the callback still reads.
 */
#include "audio/mixer.h"

#include <algorithm>

namespace parlotta::audio {
namespace {

// Room for the bound plus what arrives while the callback is between two reads.
constexpr std::size_t kVoiceSlack = 16384;

}  // namespace

Mixer::Voice::Voice(std::size_t bound) : bound_(bound), ring_(bound + kVoiceSlack) {}

void Mixer::Voice::write(std::span<const std::int16_t> samples) {
  // A full ring means nobody plays (no device): the newest samples are the ones lost then.
  ring_.write(samples);
}

// The ring can hold more than the bound; the next read drops that excess, so it is not counted.
std::size_t Mixer::Voice::queued() const { return std::min(ring_.size(), bound_); }

std::size_t Mixer::Voice::read(std::span<std::int16_t> destination) {
  // What a reset marked goes first, then the oldest samples beyond the bound. The acquire pairs
  // with the release in reset().
  ring_.discardBefore(discardBefore_.load(std::memory_order_acquire));
  ring_.keepNewest(bound_);
  return ring_.read(destination);
}

Mixer::Mixer(std::size_t queueBound)
    : queueBound_(queueBound), voiceSamples_(kChunk), sum_(kChunk) {
  MutexLock lock(editMutex_);
  // An empty list from the start means current_ is never null, which its users rely on.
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

  const std::size_t frames = output.size() / 2;
  for (std::size_t start = 0; start < frames; start += kChunk) {
    const std::size_t count = std::min(kChunk, frames - start);
    // The sum is 32 bits wide and clamped only after the last voice: 30000 + 10000 - 15000 gives
    // 25000, where clamping on the way would give 17767.
    std::fill_n(sum_.begin(), count, 0);
    for (const std::shared_ptr<Voice>& voice : list->voices) {
      const std::size_t n = voice->read(std::span(voiceSamples_.data(), count));
      // A voice that runs short adds only what it had, which leaves silence for the rest.
      for (std::size_t i = 0; i < n; ++i) sum_[i] += voiceSamples_[i];
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::int32_t sample = std::clamp<std::int32_t>(sum_[i], -32768, 32767);
      const auto bits = static_cast<std::uint16_t>(sample);
      // Low byte first: -2 is 0xFFFE and goes out as FE, FF.
      output[2 * (start + i)] = static_cast<std::byte>(bits & 0xFF);
      output[2 * (start + i) + 1] = static_cast<std::byte>(bits >> 8);
    }
  }
  if (output.size() % 2 != 0) output.back() = std::byte{0};
  // Withdrawn only after the last use of the list, as an edit may free it from here on.
  reading_.store(nullptr);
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
