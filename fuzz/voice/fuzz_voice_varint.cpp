// Reads a varint from arbitrary bytes; whatever reads must write back to the same value.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "voice/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlotta::voice;
  auto read = readVarint(std::span(data, size));
  if (!read) return 0;
  if (read->length == 0 || read->length > size) __builtin_trap();
  std::string encoded;
  appendVarint(encoded, read->value);
  auto again = readVarint(std::span(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()));
  if (!again || again->value != read->value || again->length != encoded.size()) __builtin_trap();
  return 0;
}
