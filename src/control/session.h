#pragma once
// One viewer's control session, from accept to close.

#include "common/socket.h"

namespace parlotta::control {

// Reads the connection line by line and dispatches each command in order until the viewer
// goes, a read fails or a line is too long; then ends the voice session and closes the
// connection.
void handleConn(Fd connection);

}  // namespace parlotta::control
