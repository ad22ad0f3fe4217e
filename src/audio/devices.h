#pragma once
// The device catalogue: the capture and playback devices by the names users see.

#include <string>
#include <vector>

namespace parlotta::audio {

struct DeviceLists {
  std::vector<std::string> capture;
  std::vector<std::string> render;
};

// Fresh lists in the audio system's order; problems are logged and give empty lists.
DeviceLists enumerateDevices();

}  // namespace parlotta::audio
