// Reading a whole file.
//
// Rules kept here, since the paths read may name anything:
//  1. The open never waits: O_NONBLOCK keeps a FIFO without a writer (or a device) from holding
//     it, and a socket fails to open at once.
//  2. The descriptor, not the path, is judged: fstat must show a regular file before a byte is
//     read, so a folder, FIFO, device or socket is refused with its kind named.
//  3. At most kMaxReadBytes are read, checked against the size and again while reading, since
//     a file can grow.
//  4. Failures are the platform's file-reading errors, naming the path: no such file (4), no
//     permission (257), too large (263), anything else (256).

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/foundation/error.h"
#include "platform/foundation/io.h"
#include "platform/fs/files.h"

namespace tavlen::fs {
namespace {

platform::Error failure(const std::string& path, long code, const std::string& what) {
  return platform::Error(platform::kCocoaErrorDomain, code,
                         "The file \"" + path + "\" couldn't be opened: " + what);
}

const char* kindOf(mode_t mode) {
  return S_ISDIR(mode)    ? "a folder"
         : S_ISFIFO(mode) ? "a FIFO"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISSOCK(mode) ? "a socket"
         : S_ISLNK(mode)  ? "a symbolic link"
                          : "not a plain file";
}

}  // namespace

std::vector<uint8_t> readOpenFile(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0)
    throw failure(path, platform::kFileReadUnknownError, std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    throw failure(path, platform::kFileReadUnknownError,
                  std::string("not a regular file but ") + kindOf(st.st_mode));
  if (static_cast<uint64_t>(st.st_size) > kMaxReadBytes)
    throw failure(path, platform::kFileReadTooLargeError, "the file is too large");
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(st.st_size));
  if (!platform::readAll(fd, out, kMaxReadBytes)) {
    if (errno == EFBIG)
      throw failure(path, platform::kFileReadTooLargeError, "the file is too large");
    throw failure(path, platform::kFileReadUnknownError, std::strerror(errno));
  }
  return out;
}

std::vector<uint8_t> readFile(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR)
      throw failure(path, platform::kFileNoSuchFileError, "no such file");
    if (e == EACCES || e == EPERM)
      throw failure(path, platform::kFileReadNoPermissionError, "permission denied");
    struct stat st;
    if (e == ENXIO && ::stat(path.c_str(), &st) == 0)  // what opening a socket gives
      throw failure(path, platform::kFileReadUnknownError,
                    std::string("not a regular file but ") + kindOf(st.st_mode));
    throw failure(path, platform::kFileReadUnknownError, std::strerror(e));
  }
  return readOpenFile(fd.get(), path);
}

}  // namespace tavlen::fs
