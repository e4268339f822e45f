// Little-endian numbers on the wire and in files, shared by the formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavlen::bytes {

// n bytes of v, little-endian, at p.
inline void setLittle(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The same appended to out.
inline void putLittle(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  out.resize(out.size() + n);
  setLittle(out.data() + out.size() - n, v, n);
}

inline uint64_t getLittle(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;)
    v = v << 8 | p[i];
  return v;
}

// The value of one hexadecimal digit, either case; -1 for anything else.
inline constexpr int hexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace tavlen::bytes
