#include "audio/jitter_buffer.h"

namespace parlotta::audio {
namespace {

// speexdsp keeps pointers to the packets' data without copying them once it has a destroy
// callback; it keeps only timing here (the bytes stay in our map), so nothing is freed.
void keepData(void*) {}
char placeholder = 0;

// speexdsp forgets the timeline itself after more than 20 misses in a row and starts over
// at the next packet; the buffer does the same first, so that both agree.
constexpr int kMissesBeforeReset = 20;

// One packet in a hundred coming late is worth 10 ms of delay (in samples); at most one in
// ten may.
constexpr spx_int32_t kLateCost = samplesIn(std::chrono::milliseconds(10));
constexpr spx_int32_t kMostLatePercent = 10;

// speexdsp's timestamps are 32-bit; the positions of a talk spurt stay well within them.
std::uint32_t timestampOf(std::int64_t position) { return static_cast<std::uint32_t>(position); }
std::int64_t positionOf(std::uint32_t timestamp) { return static_cast<std::int32_t>(timestamp); }

}  // namespace

JitterBuffer::JitterBuffer() : buffer_(jitter_buffer_init(kFrame)) {
  void (*destroy)(void*) = &keepData;
  jitter_buffer_ctl(buffer_.get(), JITTER_BUFFER_SET_DESTROY_CALLBACK,
                    reinterpret_cast<void*>(destroy));
  // No margin: the delay is what speexdsp's trade asks for, where a delay that makes a share
  // of the packets late costs that many times kLateCost. Through stalls of a TCP stream (the
  // whole tail of a stall late) the buffer would rather conceal stalls of 80-200 ms than
  // keep their delay, and it covers stalls of 30-60 ms; a jitter of a few tens of ms it covers
  // with hardly a loss.
  spx_int32_t lateCost = kLateCost;
  jitter_buffer_ctl(buffer_.get(), JITTER_BUFFER_SET_LATE_COST, &lateCost);
  spx_int32_t lateRate = kMostLatePercent;
  jitter_buffer_ctl(buffer_.get(), JITTER_BUFFER_SET_MAX_LATE_RATE, &lateRate);
}

JitterBuffer::~JitterBuffer() = default;

void JitterBuffer::reset() {
  jitter_buffer_reset(buffer_.get());
  packets_.clear();
  passed_.clear();
  started_ = false;
  missedInARow_ = 0;
}

std::int64_t JitterBuffer::position() const {
  return positionOf(static_cast<std::uint32_t>(jitter_buffer_get_pointer_timestamp(buffer_.get())));
}

bool JitterBuffer::put(std::int64_t position, Packet packet) {
  if (missedInARow_ > kMissesBeforeReset) reset();
  if (packet.samples <= 0 || packets_.contains(position)) return false;
  JitterBufferPacket timing{};
  timing.data = &placeholder;
  timing.len = static_cast<spx_uint32_t>(packet.opus.size());
  timing.timestamp = timestampOf(position);
  timing.span = static_cast<spx_uint32_t>(packet.samples);
  jitter_buffer_put(buffer_.get(), &timing);
  if (started_ && position + packet.samples <= this->position()) return false;
  packets_.emplace(position, std::move(packet));
  return true;
}

JitterBuffer::Step JitterBuffer::next() {
  if (!packets_.empty()) started_ = true;
  Step step;
  step.position = position();
  JitterBufferPacket out{};
  spx_int32_t offset = 0;
  const int result = jitter_buffer_get(buffer_.get(), &out, kFrame, &offset);
  jitter_buffer_tick(buffer_.get());

  if (result == JITTER_BUFFER_OK) {
    auto found = packets_.find(positionOf(out.timestamp));
    if (found != packets_.end()) {
      missedInARow_ = 0;
      step.kind = Step::Kind::packet;
      step.samples = offset < 0 ? -offset : 0;
      step.position = found->first;
      step.packet = std::move(found->second);
      packets_.erase(found);
      forgetPlayed();
      return step;
    }
    step.samples = static_cast<int>(out.span);  // not ours: play it as missing
  } else if (result == JITTER_BUFFER_INSERTION) {
    step.kind = Step::Kind::insertion;
    step.samples = static_cast<int>(out.span);
  } else {
    ++missedInARow_;
    step.samples = result == JITTER_BUFFER_MISSING ? static_cast<int>(out.span) : kFrame;
  }
  if (step.samples <= 0) step.samples = kFrame;
  forgetPlayed();
  return step;
}

void JitterBuffer::forgetPlayed() {
  if (!started_) return;
  const std::int64_t now = position();
  for (auto entry = packets_.begin(); entry != packets_.end();) {
    if (entry->first + entry->second.samples > now) {
      ++entry;
      continue;
    }
    passed_.push_back(std::move(entry->second));
    entry = packets_.erase(entry);
  }
}

std::vector<JitterBuffer::Packet> JitterBuffer::takePassed() {
  std::vector<Packet> passed;
  passed.swap(passed_);
  return passed;
}

const JitterBuffer::Packet* JitterBuffer::find(std::int64_t position) const {
  const auto found = packets_.find(position);
  return found == packets_.end() ? nullptr : &found->second;
}

}  // namespace parlotta::audio
