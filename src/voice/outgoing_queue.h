#pragma once
// The messages waiting to be written to the voice server. Any thread queues them (the viewer's
// commands, the capture worker's tunnelled voice, the receive thread's own answers); only the
// connection's receive thread takes them and writes what the socket takes, so that no other
// thread ever waits on the socket. Queuing never waits on the network.
//
// Bounds: tunnelled voice is kept for at most maxQueuedVoice packets (200 ms of it); older
// packets are dropped first, counted, and the stall logged once when it starts and once when
// the server takes data again; a server that stalls again and again gets its stalls logged in
// bursts (BurstLog), the rest counted. Control messages are never dropped; a writer is refused once
// maxQueuedControlBytes wait, which only a server that stopped reading brings about (and the
// write bound then ends the session).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/burst_log.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/wakeup.h"

namespace parlotta::voice {

inline constexpr std::size_t maxQueuedVoice = 20;  // 10 ms packets
inline constexpr std::size_t maxQueuedControlBytes = 16 << 20;

class OutgoingQueue {
 public:
  enum class Kind { control, voice };

  // Any thread: queues one whole message and wakes the receive thread. An error once the queue
  // is closed, or when a control message finds the control bound reached.
  Status push(std::string message, Kind kind) EXCLUDES(mutex_);
  // Receive thread: appends every waiting message to `out`, in order.
  void takeInto(std::string& out) EXCLUDES(mutex_);
  using Clock = BurstLog::Clock;
  // Receive thread: adds the log line of a stall that started since the last call (the first
  // voice dropped wakes the receive thread).
  void noteStall(std::vector<std::string>& logLines, Clock::time_point now) EXCLUDES(mutex_);
  // Receive thread: everything taken was written and nothing waits; adds the stall's closing
  // log line when voice was dropped.
  void noteDrained(std::vector<std::string>& logLines) EXCLUDES(mutex_);
  // Receive thread, at the session's end: adds the count of stalls not logged yet.
  void flushLog(std::vector<std::string>& logLines) EXCLUDES(mutex_);
  // Later pushes fail with the reason.
  void close(std::string_view reason) EXCLUDES(mutex_);

  // Readable while messages may wait; take them after clearing it.
  int wakeFd() const { return wakeup_.fd(); }
  void clearWake() { wakeup_.clear(); }

  std::uint64_t voiceDropped() const EXCLUDES(mutex_);

 private:
  struct Entry {
    Kind kind;
    std::string bytes;
  };

  mutable Mutex mutex_;
  std::deque<Entry> entries_ GUARDED_BY(mutex_);
  std::size_t voiceCount_ GUARDED_BY(mutex_) = 0;
  std::size_t controlBytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t droppedInStall_ GUARDED_BY(mutex_) = 0;  // since the stall's start
  bool stallLogged_ GUARDED_BY(mutex_) = false;  // the stall was noted
  bool stallShown_ GUARDED_BY(mutex_) = false;   // and its lines are written
  static std::string stallCountText(std::uint64_t count);
  BurstLog stallLog_ GUARDED_BY(mutex_){&stallCountText};
  std::uint64_t droppedTotal_ GUARDED_BY(mutex_) = 0;
  std::string closedReason_ GUARDED_BY(mutex_);
  Wakeup wakeup_;
};

}  // namespace parlotta::voice
