// Replacing a file as a whole.
//
// Rules kept here:
//  1. The new content goes to a file made with mkstemp in the same folder as the target, so the
//     final rename stays on one file system and is atomic.
//  2. Every byte is written (short writes and EINTR retried) and fsync'd before the rename.
//  3. The new file takes the permission bits of the file it replaces, set on the descriptor.
//  4. One rename puts it in place; the folder is fsync'd after, so the rename survives a crash.
//  5. On any failure the temporary file is removed and the target keeps its old content.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/foundation/error.h"
#include "platform/fs/files.h"

namespace fs {
namespace {

constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
constexpr long kFileWriteUnknownError = 512;
constexpr long kFileWriteNoPermissionError = 513;
constexpr long kFileWriteOutOfSpaceError = 640;

[[noreturn]] void fail(const std::string& path, int err) {
  long code = err == EACCES || err == EPERM || err == EROFS ? kFileWriteNoPermissionError
              : err == ENOSPC || err == EDQUOT          ? kFileWriteOutOfSpaceError
                                                        : kFileWriteUnknownError;
  throw platform::Error(kCocoaErrorDomain, code,
                        "The file \"" + path + "\" couldn't be saved: " + std::strerror(err));
}

void writeAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw errno ? errno : EIO;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = (dir == "/" ? "" : dir) + "/." + name + ".XXXXXX";

  mode_t mask = ::umask(0);
  ::umask(mask);
  mode_t mode = 0666 & ~mask;  // a new file gets what open() would give it
  struct stat old;
  if (::stat(path.c_str(), &old) == 0)
    mode = old.st_mode & 07777;
  else if (errno != ENOENT)
    fail(path, errno);

  int fd = ::mkstemp(tmp.data());
  if (fd < 0)
    fail(path, errno);
  try {
    if (::fchmod(fd, mode) != 0)
      throw errno;
    writeAll(fd, bytes);
    if (::fsync(fd) != 0)
      throw errno;
    if (::close(fd) != 0) {
      fd = -1;
      throw errno;
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0)
      throw errno;
  } catch (int err) {
    if (fd >= 0)
      ::close(fd);
    ::unlink(tmp.c_str());
    fail(path, err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // the file is in place already; a failure here loses nothing
    ::close(dfd);
  }
}

}  // namespace fs
