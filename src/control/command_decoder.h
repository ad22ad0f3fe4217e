#pragma once
// Decoding one control line into a Command.
//
// The line is one JSON object (or the literal null, which gives an empty command) with
// optional white space around it. A member fills the field whose key matches its name
// exactly, else case-insensitively; other members are ignored but must be valid JSON; the
// later of two duplicates wins; null leaves a field as it was. Text fields take strings,
// boolean fields true or false, integer fields numbers without fraction or exponent within
// 64 bits, float fields any number within the range of a double. Anything else fails the
// whole line.

#include <string_view>

#include "common/error.h"
#include "control/command.h"

namespace parlotta::control {

Result<Command> decodeCommand(std::string_view line);

}  // namespace parlotta::control
