#pragma once
// Text helpers shared by the log lines, the events and the protocol code.

#include <cstdint>
#include <string>
#include <string_view>

namespace parlotta {

// The %q form: double-quoted, with backslash escapes for quotes, backslashes and anything
// that is not printable; bytes that are not valid UTF-8 become \xNN.
std::string quote(std::string_view text);

// The %v form of a boolean.
inline const char* boolText(bool value) { return value ? "true" : "false"; }

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

// Appends the UTF-8 encoding of a code point (U+FFFD for surrogates and values past U+10FFFF).
void appendUtf8(std::string& out, char32_t codePoint);

// Decodes one UTF-8 sequence at text[pos]. Returns the code point and sets length to the
// bytes it used; an invalid sequence gives U+FFFD with length 1.
char32_t decodeUtf8(std::string_view text, std::size_t pos, std::size_t& length);

// Leading and trailing white space removed.
std::string_view trimSpace(std::string_view text);

}  // namespace parlotta
