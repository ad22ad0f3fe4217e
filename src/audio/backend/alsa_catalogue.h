#pragma once
// Which of ALSA's PCM name hints are devices a user would recognise. The hints list every PCM
// definition that has one: next to the devices of the sound cards ("hw:CARD=PCH,DEV=0") they
// name plugins that are no device of their own (rate converters, up- and downmixers, JACK,
// OSS, the PulseAudio plugin, null). The catalogue keeps the default device and one entry per
// device of each card, shown by the card's description.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/backend/backend.h"

namespace parlotta::audio::backend {

// One name hint as the library gives it; absent fields are empty.
struct AlsaHint {
  std::string name;         // NAME: "hw:CARD=PCH,DEV=0", "pulse", ...
  std::string description;  // DESC: for a card device, "card, device" then a line about the PCM
  std::string direction;    // IOID: "Input", "Output", or empty for both
};

// The name the default device is listed under.
inline constexpr std::string_view alsaDefaultName = "Default";

// The PCM name of the card device a hint names: "hw:CARD=c,DEV=d" for the hints of the
// direct device and of its plug wrapper ("hw:" and "plughw:" with both arguments, in either
// order); none for every other hint, card-wide ones ("sysdefault:CARD=c") included.
std::optional<std::string> cardDevicePcm(std::string_view hintName);

// The devices of one direction: the default device first when the configuration defines one,
// then each card device once, in the order of the hints. A card device's identifier is its
// PCM name and its name is the first line of its description.
std::vector<DeviceInfo> alsaCatalogue(const std::vector<AlsaHint>& hints, DeviceType type,
                                      bool hasDefault);

}  // namespace parlotta::audio::backend
