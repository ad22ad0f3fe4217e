/*
 * Collects messages in one deque under one mutex until the receive thread takes them all in a
 * single string. The voice and control counters mirror what the deque holds and change with it
 * under the same lock. A stall lives longer than the deque's content: it opens with the first
 * dropped voice, is reported by noteStall, and closes in noteDrained once nothing waits.
 */
#include "voice/outgoing_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace parlotta::voice {

Status OutgoingQueue::push(std::string message, Kind kind) {
  bool wake = false;
  {
    MutexLock lock(mutex_);
    if (!closedReason_.empty()) return Error(closedReason_);
    if (kind == Kind::control) {
      // Tested before adding, so the bound is never passed; a single message above 16 MiB is
      // refused even by an empty queue.
      if (controlBytes_ + message.size() > maxQueuedControlBytes) {
        return Error(fmt::format("write: the server is not taking data ({} bytes wait to be sent)",
                                 controlBytes_));
      }
      controlBytes_ += message.size();
    } else if (voiceCount_ == maxQueuedVoice) {
      // The oldest voice goes: what is played late is worth less than what is played now.
      auto oldest = std::find_if(entries_.begin(), entries_.end(),
                                 [](const Entry& entry) { return entry.kind == Kind::voice; });
      // voiceCount_ equals the number of voice entries, so the search has found one. Control
      // messages keep their order around the gap.
      entries_.erase(oldest);
      --voiceCount_;
      ++droppedInStall_;
      ++droppedTotal_;
    }
    if (kind == Kind::voice) ++voiceCount_;
    // A queue that held messages already has woken the receive thread, or waits for the socket
    // to take what it holds; the first voice dropped in a stall wakes it to log the stall.
    wake = entries_.empty() || (droppedInStall_ == 1 && !stallLogged_ && kind == Kind::voice);
    // Appended after `wake` is computed, because the new entry would make the queue look as if it
    // had held messages before.
    entries_.push_back(Entry{kind, std::move(message)});
  }
  if (wake) wakeup_.post();
  return {};
}

void OutgoingQueue::noteStall(std::vector<std::string>& logLines, Clock::time_point now) {
  MutexLock lock(mutex_);
  if (droppedInStall_ == 0 || stallLogged_) return;
  // Set even if the burst limit holds the line back, so that one stall is counted once;
  // stallShown_ then keeps noteDrained from closing a stall the log never opened.
  stallLogged_ = true;
  stallShown_ = stallLog_.admit(now, logLines);
  if (!stallShown_) return;
  logLines.push_back(
      fmt::format("voice over the TLS tunnel: the server is not taking data; voice older than {} "
                  "ms is dropped until it does",
                  maxQueuedVoice * 10));
}

void OutgoingQueue::takeInto(std::string& out) {
  MutexLock lock(mutex_);
  for (Entry& entry : entries_) out += entry.bytes;
  entries_.clear();
  // The bounds cover only what is queued, not what sits in `out`. The stall's count stays, since
  // taking messages does not mean the socket took them.
  voiceCount_ = 0;
  controlBytes_ = 0;
}

void OutgoingQueue::noteDrained(std::vector<std::string>& logLines) {
  MutexLock lock(mutex_);
  // A message pushed since the last take keeps the stall open until a later call.
  if (!entries_.empty() || droppedInStall_ == 0) return;
  if (stallShown_) {
    logLines.push_back(fmt::format(
        "voice over the TLS tunnel: the server takes data again; {} voice packets were dropped",
        droppedInStall_));
  }
  droppedInStall_ = 0;
  stallLogged_ = false;
  stallShown_ = false;
}

std::string OutgoingQueue::stallCountText(std::uint64_t count) {
  return fmt::format("voice over the TLS tunnel: and {} more stalls of the server, not logged",
                     count);
}

void OutgoingQueue::flushLog(std::vector<std::string>& logLines) {
  MutexLock lock(mutex_);
  stallLog_.flush(logLines);
}

void OutgoingQueue::close(std::string_view reason) {
  MutexLock lock(mutex_);
  // The first reason is kept. It must not be empty, because an empty closedReason_ is what marks
  // the queue as open.
  if (closedReason_.empty()) closedReason_ = reason.empty() ? "connection closed" : reason;
  entries_.clear();
  voiceCount_ = 0;
  controlBytes_ = 0;
}

std::uint64_t OutgoingQueue::voiceDropped() const {
  MutexLock lock(mutex_);
  return droppedTotal_;
}

}  // namespace parlotta::voice
