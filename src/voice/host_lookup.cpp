/*
 * Runs the blocking name lookup on a detached thread and waits for it with a deadline and a stop
 * token. The two sides meet in a shared record: the thread stores its result under the mutex and
 * signals, and the waiter either takes the address list or leaves with an error.
 */
#include "voice/host_lookup.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "common/mutex.h"

namespace parlotta::voice {
namespace {

// What the lookup thread and the waiting dial share; the last of the two frees it (the lookup
// cannot be cancelled, so a dial that gives up leaves it to finish on its own).
struct Lookup {
  Mutex mutex;
  CondVar done;
  bool finished GUARDED_BY(mutex) = false;
  int code GUARDED_BY(mutex) = 0;
  addrinfo* found GUARDED_BY(mutex) = nullptr;

  // Finds a list only when the waiter left before taking it.
  ~Lookup() {
    if (found != nullptr) freeaddrinfo(found);
  }
};

void resolveInto(const std::shared_ptr<Lookup>& lookup, const Resolver& resolver,
                 const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Runs without the lock: the waiter needs the mutex to return from its wait, so a slow resolver
  // holding it would defeat the deadline.
  const int code = resolver(host, port, hints, &found);
  {
    MutexLock lock(lookup->mutex);
    lookup->code = code;
    lookup->found = code == 0 ? found : nullptr;
    lookup->finished = true;
  }
  lookup->done.notifyAll();
}

}  // namespace

int systemResolver(const std::string& host, const std::string& port, const addrinfo& hints,
                   addrinfo** found) {
  return ::getaddrinfo(host.c_str(), port.c_str(), &hints, found);
}

Result<AddressList> lookUpHost(const std::string& host, const std::string& port,
                               std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                               Resolver resolver) {
  auto lookup = std::make_shared<Lookup>();
  try {
    // Captured by value, since the caller's strings may be gone while the thread still runs.
    std::thread([lookup, resolver = std::move(resolver), host, port] {
      resolveInto(lookup, resolver, host, port);
    }).detach();
  } catch (const std::system_error& failed) {
    return Error(fmt::format("lookup: cannot start: {}", failed.what()));
  }

  Lookup& shared = *lookup;
  MutexLock lock(shared.mutex);
  // Waiting on the flag covers an answer that arrives before the wait begins.
  if (!shared.done.waitUntil(shared.mutex, stop, deadline,
                             [&shared]() REQUIRES(shared.mutex) { return shared.finished; })) {
    return Error(stop.stop_requested() ? "cancelled" : "lookup: i/o timeout");
  }
  if (shared.code != 0) return Error("lookup: " + std::string(gai_strerror(shared.code)));
  // Leaves null in the record, so its destructor does not free the list a second time.
  return AddressList(std::exchange(shared.found, nullptr), freeaddrinfo);
}

}  // namespace parlotta::voice
