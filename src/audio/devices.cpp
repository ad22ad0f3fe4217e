/*
 * Lists devices under a process-wide lock and matches requested names against a fresh listing.
 * lookUp does the matching for both findDevice and resolveDeviceID: the first passes its result
 * on, the second replaces a miss with the default. Its listed flag keeps a name that matched
 * nothing apart from a listing that failed. Comparisons run on text folded by foldCase, while the
 * names handed out keep their spelling.
 */
#include "audio/devices.h"

#include <locale>

#include "audio/context.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/text.h"

namespace parlotta::audio {
namespace {

using backend::DeviceInfo;
using backend::DeviceType;

// Serialises every enumeration of the process, whichever thread asks.
Mutex enumerationMutex;

// The lock covers the enumeration alone; it is released before names are copied or compared.
Result<std::vector<DeviceInfo>> listDevices(backend::Backend& context, DeviceType type)
    EXCLUDES(enumerationMutex) {
  MutexLock lock(enumerationMutex);
  return context.enumerate(type);
}

std::vector<std::string> namesOf(const std::vector<DeviceInfo>& devices) {
  std::vector<std::string> names;
  names.reserve(devices.size());
  for (const DeviceInfo& device : devices) names.push_back(device.name);
  return names;
}

const std::ctype<wchar_t>* unicodeCase() {
  // Set up once, on first use, and thread-safe as a local static. The locale is static too,
  // because a facet is valid only while a locale holds it. A system without C.UTF-8 gives null,
  // and then only ASCII letters are folded.
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale utf8("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(utf8);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return facet;
}

char32_t lowerCodePoint(char32_t c) {
  // ASCII needs no locale: 'Q' is 0x51, and adding 0x20 gives 'q', 0x71.
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c;
  const std::ctype<wchar_t>* facet = unicodeCase();
  if (facet == nullptr) return c;
  return static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(c)));
}

}  // namespace

std::string foldCase(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    // decodeUtf8 sets length to the bytes to step over; it must be at least 1, or the loop would
    // not end.
    const char32_t c = decodeUtf8(text, pos, length);
    appendUtf8(folded, lowerCodePoint(c));
    pos += length;
  }
  return folded;
}

std::string endpointID(const DeviceInfo& device) { return device.id; }

DeviceLists enumerateDevices() {
  DeviceLists lists;
  auto context = audioContext();
  if (!context) return lists;
  // The two kinds are listed independently, so a failure of one leaves the other's names in the
  // result.
  if (auto capture = listDevices(**context, DeviceType::capture)) {
    lists.capture = namesOf(*capture);
  } else {
    log::write("enumerate capture devices: {}", capture.error().message());
  }
  if (auto render = listDevices(**context, DeviceType::playback)) {
    lists.render = namesOf(*render);
  } else {
    log::write("enumerate render devices: {}", render.error().message());
  }
  return lists;
}

namespace {

// A name looked up: the device found, or whether the devices could be listed at all.
struct Lookup {
  std::optional<ResolvedDevice> found;
  bool listed = false;
};

Lookup lookUp(DeviceType type, std::string_view requested) {
  const std::string name(trimSpace(requested));
  const std::string wanted = foldCase(name);
  // Answered before the audio context is asked for, so the default resolves even when no devices
  // can be listed. The empty check also guards the last pass below, where an empty text would be
  // found in the first name.
  if (wanted.empty() || wanted == "default" || wanted == "no device") {
    return {ResolvedDevice{std::nullopt, "Default"}, true};
  }
  auto context = audioContext();
  if (!context) return {};
  auto devices = listDevices(**context, type);
  if (!devices) return {};

  // Three full passes, so that a better kind of match wins over an earlier place in the list. With
  // "USB Headset Pro" listed before "USB Headset", asking for "usb headset" gives the second, by
  // equal name, although the first contains the text too.
  for (const DeviceInfo& device : *devices) {
    if (foldCase(endpointID(device)) == wanted) {
      log::write("audio: matched {} device by endpoint ID -> {}", backend::typeNumber(type),
                 quote(device.name));
      return {ResolvedDevice{device.id, device.name}, true};
    }
  }
  for (const DeviceInfo& device : *devices) {
    if (foldCase(device.name) == wanted) return {ResolvedDevice{device.id, device.name}, true};
  }
  for (const DeviceInfo& device : *devices) {
    if (foldCase(device.name).find(wanted) != std::string::npos) {
      return {ResolvedDevice{device.id, device.name}, true};
    }
  }
  return {std::nullopt, true};
}

}  // namespace

std::optional<ResolvedDevice> findDevice(DeviceType type, std::string_view requested) {
  return lookUp(type, requested).found;
}

ResolvedDevice resolveDeviceID(DeviceType type, std::string_view requested) {
  Lookup lookup = lookUp(type, requested);
  if (lookup.found) return std::move(*lookup.found);
  const std::string name(trimSpace(requested));
  // The devices cannot be listed: the default, under the name asked for.
  if (!lookup.listed) return {std::nullopt, name};
  log::write("audio: requested {} device {} not found; using system default",
             backend::typeNumber(type), quote(name));
  return {std::nullopt, "Default"};
}

}  // namespace parlotta::audio
