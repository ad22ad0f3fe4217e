#pragma once
// A strict reader of JSON text, one token at a time. It checks the grammar exactly (no
// comments, no trailing commas, no leading zeros) and decodes strings to UTF-8, turning lone
// surrogate escapes and invalid UTF-8 bytes into U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace parlotta::control {

// The kind of value that starts at the reader's position.
enum class JsonKind { string, number, object, array, boolean, null, invalid };

class JsonReader {
 public:
  // Containers nested deeper than this make the text invalid, so that no input can exhaust
  // the stack of whoever walks it.
  static constexpr int maxDepth = 10000;

  explicit JsonReader(std::string_view text) : text_(text) {}

  void skipSpace();
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  JsonKind kind() const;

  // Consumes the character or fails.
  Status expect(char c);
  // A string value, decoded.
  Result<std::string> readString();
  // A number token, checked against the grammar, as written.
  Result<std::string_view> readNumber();
  Result<bool> readBoolean();
  Status readNull();
  // Reads and checks any value; depth is the nesting of the container that holds it.
  Status skipValue(int depth);

 private:
  Error fail(std::string_view what) const;
  Result<char32_t> readHex4();
  Status readLiteral(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace parlotta::control
