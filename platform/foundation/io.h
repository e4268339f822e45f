// Whole transfers on descriptors, opening a file that must be a regular one, and making a
// chain of folders: the one place where interrupted calls and short transfers are retried.
// A loop that must stay different (a non-blocking socket under a deadline, a buffer that may
// never move) still retries through retryOnInterrupt.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/unique_fd.h"

namespace tavlen::platform {

// Calls call() again for as long as it fails with EINTR; its last result.
template <typename Call>
auto retryOnInterrupt(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR))
      return result;
  }
}

// Exactly n bytes; false on end of file before them or on an error.
bool readExactly(int fd, void* p, size_t n);

// Everything up to end of file, appended to out. False on a read error (errno says which), or,
// with errno EFBIG, as soon as out would hold more than limit bytes; out keeps what was read.
bool readAll(int fd, std::vector<uint8_t>& out, size_t limit = SIZE_MAX);
bool readAll(int fd, std::string& out, size_t limit = SIZE_MAX);

// Every byte; false on an error (errno says which, EIO when the descriptor takes nothing).
bool writeAll(int fd, const void* p, size_t n);
inline bool writeAll(int fd, std::span<const uint8_t> bytes) {
  return writeAll(fd, bytes.data(), bytes.size());
}
inline bool writeAll(int fd, std::string_view text) {
  return writeAll(fd, text.data(), text.size());
}

// Opens path (relative to the folder dir, or AT_FDCWD) with flags, O_NOFOLLOW and O_NONBLOCK
// included when the caller asks for them, and keeps the descriptor only when fstat shows a
// regular file: the file judged is the file opened. *st, when given, receives what fstat saw,
// also of an entry that was refused. On failure no descriptor, and errno says why: EINVAL for
// an entry that is not a regular file.
UniqueFd openRegular(int dir, const char* path, int flags, struct stat* st = nullptr);

// mkdir -p: every missing folder of path made with mode. An entry that exists already counts
// as made, whatever it is; false, with errno, when one cannot be made.
bool makeDirectories(const std::string& path, mode_t mode);

}  // namespace tavlen::platform
