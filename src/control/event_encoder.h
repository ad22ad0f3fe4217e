#pragma once
// Writing an event as one compact JSON line: keys in ascending byte order, strings with the
// HTML-safe escapes, 32-bit floats in their shortest form, empty arrays as [].

#include <string>
#include <string_view>

#include "common/error.h"
#include "control/json_event.h"

namespace parlotta::control {

// The event's line, ending in a line feed. Fails for a value that JSON cannot hold (a float
// that is not finite).
Result<std::string> encodeEvent(const Event& event);
Result<std::string> encodeEvent(const bridge::ViewerEvent& event);

// Appends the text as a JSON string: quotes and backslashes escaped, \b \f \n \r \t, other
// control characters as \u00XX, < > & and U+2028 U+2029 as \u escapes, bytes that are not
// valid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// The shortest text that reads back as the same 32-bit float: plain notation for magnitudes
// from 1e-6 up to (not including) 1e21, otherwise like 1e-7 or 1e+21. Fails when not finite.
Result<std::string> formatFloat32(float value);

}  // namespace parlotta::control
