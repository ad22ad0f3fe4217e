#include "audio/devices.h"

namespace parlotta::audio {

DeviceLists enumerateDevices() { return {}; }

}  // namespace parlotta::audio
