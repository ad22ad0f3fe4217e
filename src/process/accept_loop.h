#pragma once
// The accept loop of the control listener, in its two modes.

#include <functional>

#include "common/socket.h"

namespace parlotta::process {

// Runs one viewer session to its end and closes the connection.
using ConnectionHandler = std::function<void(Fd connection)>;

// Both modes serve only connections that refusalOf (peer_owner.h) lets through; the others are
// closed without a byte, logged (a bounded number of lines per burst, refusal_log.h), and never
// count as a viewer.

// Default mode: accepts for as long as the process lives; each viewer is served on a detached
// worker thread of its own. Accept failures are logged and accepting goes on at once.
[[noreturn]] void serveEveryViewer(const Fd& listener, const ConnectionHandler& handle);

// exit-on-disconnect mode: serves the first viewer on this thread and returns when its session
// has ended. No other connection is accepted.
void serveOwningViewer(const Fd& listener, const ConnectionHandler& handle);

}  // namespace parlotta::process
