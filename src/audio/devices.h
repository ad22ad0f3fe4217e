#pragma once
// The device catalogue: the capture and playback devices by the names users see, and which
// device a name that the viewer chose stands for.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/backend/backend.h"

namespace parlotta::audio {

struct DeviceLists {
  std::vector<std::string> capture;
  std::vector<std::string> render;
};

// Fresh lists in the audio system's order; problems are logged and give empty lists.
DeviceLists enumerateDevices();

// What a requested name stands for: the identifier to open (none: the system default) and
// the name to show in log lines and errors.
struct ResolvedDevice {
  std::optional<std::string> id;
  std::string displayName;
};

// Blank, "Default" and "No Device" mean the default. Otherwise the first device whose
// identifier text equals the name (ignoring case), else whose name equals it, else whose
// name contains it; no match falls back to the default with a log line.
ResolvedDevice resolveDeviceID(backend::DeviceType type, std::string_view requested);

// The same without the fallback: none when a name other than the default's cannot be found
// (or the devices cannot be listed), and nothing logged for that.
std::optional<ResolvedDevice> findDevice(backend::DeviceType type, std::string_view requested);

// The identifier of a device as text: here the backend's identifier already is text.
std::string endpointID(const backend::DeviceInfo& device);

// Both texts lower-cased code point by code point (simple case folding), for comparisons
// that ignore case.
std::string foldCase(std::string_view text);

}  // namespace parlotta::audio
