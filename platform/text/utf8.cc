/*
 * Checks text by stepping from one UTF-8 sequence to the next, and encodes a code point as one to
 * four bytes. utf8Sequence makes the decisions on strictness; the encoder looks only at the size
 * of the number.
 */
#include "platform/text/utf8.h"

#include <cstdint>

#include "platform/text/utf8_sequence.h"

namespace tavlen::text {

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    uint32_t cp;
    size_t n = utf8Sequence(p, end, &cp);
    if (n == 0)
      return false;
    p += n;
  }
  return true;
}

// U+00E9 takes the second branch: 0xC0 | 3 gives C3, and 0x80 | 0x29 gives A9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tavlen::text
