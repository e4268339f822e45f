// The lexical rules of the old-style text format that every reader of it shares: which bytes
// make an unquoted string, and what counts as white space and comments. Inline and without
// library calls, so that code running before the C library has started can use them too.
#pragma once

#include <stdint.h>

namespace tavlen::plist::openstep {

inline bool isUnquotedChar(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Moves p past white space and // and /* */ comments. False for a comment that never ends, with
// p where the search for its end stopped.
inline bool skipSpace(const uint8_t*& p, const uint8_t* end) {
  while (p < end) {
    uint8_t c = *p;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      ++p;
    } else if (c == '/' && end - p >= 2 && p[1] == '/') {
      while (p < end && *p != '\n' && *p != '\r')
        ++p;
    } else if (c == '/' && end - p >= 2 && p[1] == '*') {
      p += 2;
      for (;;) {
        if (end - p < 2)
          return false;
        if (p[0] == '*' && p[1] == '/') {
          p += 2;
          break;
        }
        ++p;
      }
    } else {
      return true;
    }
  }
  return true;
}

}  // namespace tavlen::plist::openstep
