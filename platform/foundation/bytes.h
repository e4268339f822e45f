// Small helpers for bytes on the wire and on descriptors, shared by the formats and tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bytes {

// n bytes of v, little-endian.
inline void putLittle(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint64_t getLittle(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;)
    v = v << 8 | p[i];
  return v;
}

// Exactly n bytes, retrying short transfers and EINTR; false on end of file or an error.
bool readFull(int fd, uint8_t* p, size_t n);
bool writeFull(int fd, const uint8_t* p, size_t n);

}  // namespace bytes
