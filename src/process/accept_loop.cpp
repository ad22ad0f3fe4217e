#include "process/accept_loop.h"

#include <system_error>
#include <thread>

#include "common/log.h"
#include "process/peer_owner.h"

namespace parlotta::process {
namespace {

// The next connection that may be served. One that another user's loopback socket made is
// logged and closed without a byte, and accepting goes on.
Result<Fd> acceptViewer(const Fd& listener) {
  for (;;) {
    auto connection = acceptConnection(listener);
    if (!connection) return connection;
    const auto refusal = refusalOf(connection->get());
    if (!refusal) return connection;
    log::write("viewer connection from {} refused: {}", peerAddress(connection->get()), *refusal);
  }
}

}  // namespace

void serveEveryViewer(const Fd& listener, const ConnectionHandler& handle) {
  for (;;) {
    auto connection = acceptViewer(listener);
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
  for (;;) {
    auto connection = acceptViewer(listener);
    if (!connection) {
      log::write("accept: {}", connection.error().message());
      continue;
    }
    handle(std::move(*connection));
    return;
  }
}

}  // namespace parlotta::process
