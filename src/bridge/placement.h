#pragma once
// Channel placement: which root child a requested channel names.

#include <string_view>

namespace parlotta::bridge {

// The part of the requested channel after its last "/", or the whole text without one.
std::string_view wantedChannelName(std::string_view pendingChannel);

}  // namespace parlotta::bridge
