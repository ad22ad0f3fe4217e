#include "audio/mixer.h"

#include <algorithm>

namespace parlotta::audio {

Mixer::Mixer(std::size_t queueBound) : queueBound_(queueBound) {}

Mixer::~Mixer() = default;

std::vector<Mixer::Member> Mixer::takeDrainedLocked() {
  std::vector<Member> drained;
  const auto isDrained = [](const Member& member) {
    return member.retired && member.queue->size() == 0;
  };
  for (Member& member : members_) {
    if (isDrained(member)) drained.push_back(std::move(member));
  }
  std::erase_if(members_, [](const Member& member) { return !member.queue; });
  return drained;
}

std::shared_ptr<RingBuffer> Mixer::addQueue() {
  auto queue = std::make_shared<RingBuffer>(queueBound_);
  std::vector<Member> drained;
  {
    std::lock_guard lock(membersMu_);
    drained = takeDrainedLocked();
    members_.push_back(Member{queue, false});
  }
  return queue;
}

void Mixer::retire(const std::shared_ptr<RingBuffer>& queue) {
  std::vector<Member> drained;
  std::lock_guard lock(membersMu_);
  for (Member& member : members_) {
    if (member.queue == queue) member.retired = true;
  }
  drained = takeDrainedLocked();
}

void Mixer::mixInto(std::span<std::byte> output) {
  const std::size_t frames = output.size() / 2;
  if (frames > sum_.size()) {
    sum_.resize(frames);
    userSamples_.resize(frames);
  }
  std::fill_n(sum_.begin(), frames, 0);
  {
    std::lock_guard lock(membersMu_);
    for (const Member& member : members_) {
      const std::size_t n = member.queue->read(std::span(userSamples_.data(), frames));
      for (std::size_t i = 0; i < n; ++i) sum_[i] += userSamples_[i];
    }
  }
  for (std::size_t i = 0; i < frames; ++i) {
    const std::int32_t sample = std::clamp<std::int32_t>(sum_[i], -32768, 32767);
    const auto bits = static_cast<std::uint16_t>(sample);
    output[2 * i] = static_cast<std::byte>(bits & 0xFF);
    output[2 * i + 1] = static_cast<std::byte>(bits >> 8);
  }
  if (output.size() % 2 != 0) output.back() = std::byte{0};
}

void Mixer::reset() {
  std::vector<Member> drained;
  std::lock_guard lock(membersMu_);
  for (const Member& member : members_) member.queue->reset();
  drained = takeDrainedLocked();
}

std::size_t Mixer::queueCount() {
  std::lock_guard lock(membersMu_);
  return members_.size();
}

}  // namespace parlotta::audio
