#pragma once
// An event as the viewer reads it: a map from key to value that always holds the key "event".
// The control channel writes it as one JSON line with its keys in ascending byte order.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "bridge/viewer_events.h"

namespace parlotta::control {

using TextMap = std::map<std::string, std::string>;
using EventValue = std::variant<std::string, std::int64_t, bool, float, std::vector<std::string>,
                                std::vector<TextMap>>;
using Event = std::map<std::string, EventValue>;

// The viewer's form of a typed event: its name under "event" and its members.
Event toJsonEvent(const bridge::ViewerEvent& event);

}  // namespace parlotta::control
