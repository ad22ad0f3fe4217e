#pragma once
// Where the audio paths report who speaks: the own avatar and every remote voice.

#include <functional>
#include <string>

namespace parlotta::audio {

// (id, speaking, level): the empty id stands for the own avatar. Called from the audio workers;
// it must not wait for the viewer.
using SpeakingSink = std::function<void(const std::string& id, bool speaking, float level)>;

}  // namespace parlotta::audio
