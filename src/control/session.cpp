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
  auto events = std::make_shared<EventWriter>(connection.get());
  bridge::Bridge bridge(events);
  log::write("viewer connected: {}", peerAddress(connection.get()));
  if (auto error = serveLines(bridge, connection.get()); !error) {
    log::write("viewer control read failed: {}", error.error().message());
  }
  bridge.voice().endForViewer();
  log::write("viewer disconnected");
  // A worker may be blocked writing an event to a viewer that stopped reading: shutting the
  // socket down ends that write, so the event writer can be released at once.
  ::shutdown(connection.get(), SHUT_RDWR);
  // Voice and audio workers may still hold the event writer: make it stop using the
  // descriptor before the descriptor number can be reused.
  events->detach();
  connection.reset();
}

}  // namespace parlotta::control
