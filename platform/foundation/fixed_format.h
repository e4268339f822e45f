// snprintf into a fixed buffer, for the programs that keep every path in one: a result that
// would not fit is refused, never cut short and used.
#pragma once

#include <cstddef>
#include <cstdio>

namespace tavlen::platform {

// False when the formatted text, with its NUL, would not fit buf (or formatting failed).
template <size_t N, typename... Args>
bool formatInto(char (&buf)[N], const char* format, Args... args) {
  int n = std::snprintf(buf, N, format, args...);
  return n >= 0 && static_cast<size_t>(n) < N;
}

}  // namespace tavlen::platform
