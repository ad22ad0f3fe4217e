#include "process/accept_loop.h"

#include <poll.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "process/peer_owner.h"
#include "process/refusal_log.h"

namespace parlotta::process {
namespace {

using Clock = RefusalLog::Clock;

ListenerScope scopeOfListener(const Fd& listener) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return ListenerScope::loopback;  // the stricter rule when the address cannot be read
  }
  return scopeOf(bound);
}

// Waits until a connection is waiting on the listener, ending a burst of refusals in the log
// when it has been quiet long enough.
void awaitConnection(const Fd& listener, RefusalLog& refusals) {
  while (const auto end = refusals.burstEnd()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - Clock::now());
    pollfd entry{listener.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) return;
    refusals.settle(Clock::now());
  }
}

// The accept loop's state: the listener, the rule its address calls for, and the log of
// refused connections.
class Acceptor {
 public:
  explicit Acceptor(const Fd& listener) : listener_(listener), scope_(scopeOfListener(listener)) {}

  // The next connection that may be served. One that another user's socket made is logged
  // and closed without a byte, and accepting goes on.
  Result<Fd> next() {
    for (;;) {
      awaitConnection(listener_, refusals_);
      auto connection = acceptConnection(listener_);
      if (!connection) return connection;
      const auto refusal = refusalOf(connection->get(), scope_);
      if (!refusal) return connection;
      refusals_.refused(peerAddress(connection->get()), *refusal, Clock::now());
    }
  }

 private:
  const Fd& listener_;
  const ListenerScope scope_;
  RefusalLog refusals_;
};

}  // namespace

void serveEveryViewer(const Fd& listener, const ConnectionHandler& handle) {
  Acceptor acceptor(listener);
  for (;;) {
    auto connection = acceptor.next();
    if (!connection) {
      log::write("accept: {}", connection.error().message());
      continue;
    }
    // Sessions end with their viewer; nothing waits for them, so the worker is detached.
    try {
      std::jthread([handle, conn = std::move(*connection)]() mutable {
        handle(std::move(conn));
      }).detach();
    } catch (const std::system_error& error) {
      // No thread to serve this viewer: its connection closes and the next one is accepted.
      log::write("serve viewer: {}", error.what());
    }
  }
}

void serveOwningViewer(const Fd& listener, const ConnectionHandler& handle) {
  Acceptor acceptor(listener);
  for (;;) {
    auto connection = acceptor.next();
    if (!connection) {
      log::write("accept: {}", connection.error().message());
      continue;
    }
    handle(std::move(*connection));
    return;
  }
}

}  // namespace parlotta::process
