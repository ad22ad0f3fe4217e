#pragma once
// Executing one decoded command on the bridge. Commands run one at a time on the session's
// reader thread; whatever the viewer is to learn goes out as events.

#include "bridge/bridge.h"
#include "control/command.h"

namespace parlotta::control {

void dispatch(bridge::Bridge& bridge, const Command& command);

}  // namespace parlotta::control
