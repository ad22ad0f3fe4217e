/*
 * Turns raw name hints into the device list of one direction. Each hint must pass the direction
 * test; then its PCM name is parsed and rebuilt in one fixed form, which serves both as the
 * identifier and as the key for dropping duplicates. No state is kept between calls.
 */
#include "audio/backend/alsa_catalogue.h"

#include <algorithm>
#include <cctype>

namespace parlotta::audio::backend {
namespace {

// Empty text is no number, so a hint without DEV= is refused too.
bool isNumber(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool wanted(const AlsaHint& hint, DeviceType type) {
  if (hint.direction.empty()) return true;
  return hint.direction == (type == DeviceType::capture ? "Input" : "Output");
}

std::string firstLine(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

std::optional<std::string> cardDevicePcm(std::string_view hintName) {
  const std::size_t colon = hintName.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view plugin = hintName.substr(0, colon);
  if (plugin != "hw" && plugin != "plughw") return std::nullopt;
  std::string_view card;
  std::string_view device;
  std::string_view rest = hintName.substr(colon + 1);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view argument = rest.substr(0, comma);
    // With no comma left the rest is emptied, which ends the loop; npos + 1 would wrap to 0 and
    // parse the same argument forever.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (argument.starts_with("CARD=")) {
      card = argument.substr(5);
    } else if (argument.starts_with("DEV=")) {
      device = argument.substr(4);
    } else {
      return std::nullopt;
    }
  }
  if (card.empty() || !isNumber(device)) return std::nullopt;
  // "plughw:DEV=0,CARD=PCH" and "hw:CARD=PCH,DEV=0" both give "hw:CARD=PCH,DEV=0", so the
  // catalogue lists them once.
  return "hw:CARD=" + std::string(card) + ",DEV=" + std::string(device);
}

std::vector<DeviceInfo> alsaCatalogue(const std::vector<AlsaHint>& hints, DeviceType type,
                                      bool hasDefault) {
  std::vector<DeviceInfo> devices;
  if (hasDefault) devices.push_back({std::string(alsaDefaultName), "default"});
  for (const AlsaHint& hint : hints) {
    if (!wanted(hint, type)) continue;
    std::optional<std::string> pcm = cardDevicePcm(hint.name);
    if (!pcm) continue;
    const bool listed = std::any_of(devices.begin(), devices.end(),
                                    [&](const DeviceInfo& device) { return device.id == *pcm; });
    if (listed) continue;
    std::string name = firstLine(hint.description);
    // Braces evaluate left to right: an empty description copies *pcm as the name before the
    // identifier moves it out.
    devices.push_back({name.empty() ? *pcm : std::move(name), std::move(*pcm)});
  }
  return devices;
}

}  // namespace parlotta::audio::backend
