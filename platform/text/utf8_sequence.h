// One UTF-8 sequence, inline and without library calls, for code that runs before the C library
// has started as well as for the validator.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tavlen::text {

// The length of the well-formed UTF-8 sequence at p, before end (not overlong, no surrogate, at
// most U+10FFFF), or 0 when there is none; its code point in *cp.
inline size_t utf8Sequence(const uint8_t* p, const uint8_t* end, uint32_t* cp) {
  uint8_t c = *p;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t extra;
  uint32_t v;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) <= extra)
    return 0;
  for (size_t i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80)
      return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  if ((extra == 2 && v < 0x800) || (extra == 3 && v < 0x10000) || v > 0x10FFFF ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return extra + 1;
}

}  // namespace tavlen::text
