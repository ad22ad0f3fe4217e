#include "control/session.h"

#include <sys/socket.h>

#include "bridge/bridge.h"
#include "common/log.h"
#include "control/command_decoder.h"
#include "control/dispatch.h"
#include "control/event_writer.h"
#include "control/line_reader.h"

namespace parlotta::control {
namespace {

// Runs the commands of the connection until the reader stops; returns why it stopped, or
// nothing at the clean end of the stream.
Status serveLines(bridge::Bridge& bridge, int fd) {
  LineReader reader(fd);
  for (;;) {
    auto line = reader.next();
    if (!line) return line.error();
    if (!*line) return {};
    auto command = decodeCommand(**line);
    if (!command) {
      bridge.events().sendEvent(bridge::Failure{"bad json"});
      continue;
    }
    dispatch(bridge, *command);
  }
}

}  // namespace

void handleConn(Fd connection) {
  EventWriter events(connection.get());
  {
    bridge::Bridge bridge(events);
    log::write("viewer connected: {}", peerAddress(connection.get()));
    if (auto error = serveLines(bridge, connection.get()); !error) {
      log::write("viewer control read failed: {}", error.error().message());
    }
    bridge.voice().endForViewer();
    log::write("viewer disconnected");
    // The session's end may still be writing an event to a viewer that stopped reading:
    // shutting the socket down ends that write, so that the bridge can wait for the end.
    ::shutdown(connection.get(), SHUT_RDWR);
    // From now on nothing is written to the descriptor.
    events.detach();
  }
  connection.reset();
}

}  // namespace parlotta::control
